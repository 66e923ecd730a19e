#!/usr/bin/env python3
"""Writes the accounts of the password checks (W8) as LDIF, the same bytes for the same arguments everywhere.

A database of its own under --suffix: the suffix entry, a password policy (ou=policies, the one that
slapd's ppolicy overlay applies by default) and --accounts inetOrgPerson entries below ou=users, each with one
salted SHA-1 ({SSHA}) userPassword, the scheme slappasswd makes by default. Account i has the RDN
uid=a<i, six digits> and the password "Bench-a<i, six digits>-pw", which the benchmark derives the same way.
"""

import argparse
import base64
import hashlib
import random
import sys

SEED = 20261214


def password_of(uid):
    return f"Bench-{uid}-pw"


def ssha(rng, password):
    salt = rng.randbytes(8)
    digest = hashlib.sha1(password.encode("utf-8") + salt).digest()
    return "{SSHA}" + base64.b64encode(digest + salt).decode("ascii")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--suffix", default="ou=accounts,dc=example")
    parser.add_argument("--accounts", type=int, default=10000)
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--out", default="-")
    args = parser.parse_args()

    first_ou = args.suffix.split(",")[0].split("=", 1)[1]
    rng = random.Random(args.seed)
    out = sys.stdout if args.out == "-" else open(args.out, "w", encoding="utf-8", newline="\n")
    out.write(f"dn: {args.suffix}\nobjectClass: organizationalUnit\nou: {first_ou}\n\n")
    out.write(f"dn: ou=policies,{args.suffix}\nobjectClass: organizationalUnit\nou: policies\n\n")
    # What a login service typically asks of its directory: lock an account after five wrong passwords in a
    # quarter of an hour, for a quarter of an hour. A right password changes nothing on the server.
    out.write(f"dn: cn=default,ou=policies,{args.suffix}\nobjectClass: organizationalRole\nobjectClass: pwdPolicy\n"
              "cn: default\npwdAttribute: userPassword\npwdLockout: TRUE\npwdMaxFailure: 5\n"
              "pwdLockoutDuration: 900\npwdFailureCountInterval: 900\n\n")
    out.write(f"dn: ou=users,{args.suffix}\nobjectClass: organizationalUnit\nou: users\n\n")
    for index in range(args.accounts):
        uid = f"a{index:06d}"
        out.write(f"dn: uid={uid},ou=users,{args.suffix}\nobjectClass: inetOrgPerson\nuid: {uid}\n"
                  f"cn: Account {index}\nsn: Account\nuserPassword: {ssha(rng, password_of(uid))}\n\n")
    if out is not sys.stdout:
        out.close()


if __name__ == "__main__":
    main()
