#!/bin/sh
# check-password.sh PASSDB: the next module of the pamtester stack (run by pam_exec with
# expose_authtok). Succeeds when PAM_USER with the token on standard input is a line
# "user:password:PAM_SERVICE" of PASSDB, the file pam_matrix reads.
IFS= read -r token || [ -n "$token" ] || exit 1
token=$(printf '%s' "$token" | tr -d '\000')
grep -Fxq -- "$PAM_USER:$token:$PAM_SERVICE" "$1"
