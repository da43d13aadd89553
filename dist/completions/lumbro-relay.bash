# bash completion for lumbro-relay                               -*- shell-script -*-

_lumbro_relay() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    case $prev in
        --tokens-file | --tls-cert | --tls-key)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --listen | --public-url | --token | --*-timeout | --max-*) return ;;
    esac
    COMPREPLY=($(compgen -W "--listen --public-url --token --tokens-file --tls-cert --tls-key
        --request-timeout --head-timeout --body-timeout --idle-timeout --max-body --max-header
        --max-in-flight --max-message --max-held-answers --no-streams -h --help -V --version" -- "$cur"))
}
complete -F _lumbro_relay lumbro-relay
