# bash completion for lumbro                                     -*- shell-script -*-

_lumbro() {
    # Split the line on blanks only: COMP_WORDS also splits at ":" and "=", which would cut a
    # URL given to --server in pieces.
    local line=${COMP_LINE:0:COMP_POINT} cur="" prev="" cmd="" i
    local -a words
    read -r -a words <<<"$line"
    if [[ $line == *[[:blank:]] || ${#words[@]} -eq 0 ]]; then
        words+=("")
    fi
    cur=${words[-1]}
    ((${#words[@]} > 1)) && prev=${words[-2]}

    local commands="login logout status doctor http help"
    for ((i = 1; i < ${#words[@]} - 1; i++)); do
        case ${words[i]} in
            --server | --token | -n | --name | --host) ((i++)) ;;
            -*) ;;
            *) cmd=${words[i]}; break ;;
        esac
    done

    case $prev in
        --server | --token | -n | --name) return ;;
        --host) COMPREPLY=($(compgen -A hostname -- "$cur")); return ;;
    esac

    local opts
    case $cmd in
        "")
            if [[ $cur != -* ]]; then
                COMPREPLY=($(compgen -W "$commands" -- "$cur"))
                return
            fi
            opts="--server -h --help -V --version" ;;
        login) opts="--token --server -h --help" ;;
        logout | status | doctor) opts="--server -h --help" ;;
        http) opts="-n --name --host --server -h --help" ;;
        help)
            [[ $cur == -* ]] && opts="-h --help" || opts=$commands ;;
        *) return ;;
    esac
    [[ $cmd == http && $cur != -* ]] && return   # the port: a number, nothing to offer
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
}
complete -F _lumbro lumbro
