# fish completion for lumbro
set -l commands login logout status doctor http help
complete -c lumbro -f

complete -c lumbro -n "not __fish_seen_subcommand_from $commands" -a login -d 'Save a lumbro token locally'
complete -c lumbro -n "not __fish_seen_subcommand_from $commands" -a logout -d 'Delete the saved token'
complete -c lumbro -n "not __fish_seen_subcommand_from $commands" -a status -d 'Show saved config'
complete -c lumbro -n "not __fish_seen_subcommand_from $commands" -a doctor -d 'Run connectivity probes'
complete -c lumbro -n "not __fish_seen_subcommand_from $commands" -a http -d 'Forward a public URL to a local HTTP port'
complete -c lumbro -n "not __fish_seen_subcommand_from $commands" -a help -d 'Print the help of a command'

complete -c lumbro -n "not __fish_seen_subcommand_from help" -l server -x -d 'Server base URL (overrides config)'
complete -c lumbro -s h -l help -d 'Print help'
complete -c lumbro -n "not __fish_seen_subcommand_from $commands" -s V -l version -d 'Print version'
complete -c lumbro -n "__fish_seen_subcommand_from login" -l token -x -d 'Token to save'
complete -c lumbro -n "__fish_seen_subcommand_from http" -s n -l name -x -d 'App name, the public URL ends in /NAME'
complete -c lumbro -n "__fish_seen_subcommand_from http" -l host -x -a "(__fish_print_hostnames)" -d 'Local host to connect to'
complete -c lumbro -n "__fish_seen_subcommand_from help" -a "$commands"
