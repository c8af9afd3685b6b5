#!/usr/bin/env bash
# scripts/cyrus on its own: start, create two mailboxes through IMAP admin, the JMAP session offers mail and
# submission, a message submitted by one user arrives in the other's inbox, and stop leaves nothing behind.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! why=$(scripts/cyrus check); then
  echo "SKIP cyrus-script: $why"
  exit 0
fi

dir=$(mktemp -d -t zavik-cyrus-test.XXXXXX)
rmdir "$dir"  # the script makes it
cleanup() { scripts/cyrus stop "$dir" >/dev/null 2>&1 || true; }
trap cleanup EXIT

env_file=$(mktemp)
scripts/cyrus start "$dir" >"$env_file"
set -a
# shellcheck disable=SC1090
. "$env_file"
set +a
rm -f "$env_file"
for k in JMAP_URL ADMIN_USER ADMIN_PASSWORD IMAP_PORT LMTP_PORT MAIL_DOMAIN PID_FILE; do
  [ -n "${!k:-}" ] || { echo "FAIL: start printed no $k"; exit 1; }
done
pid=$(cat "$PID_FILE")

for u in ann ben; do echo "secret-$u" | scripts/cyrus passwd "$dir" "$u@$MAIL_DOMAIN"; done
# A name that could reach outside the user space is refused.
if echo x | scripts/cyrus passwd "$dir" "../evil" 2>/dev/null; then echo "FAIL: bad user name accepted"; exit 1; fi

python3 - <<'EOF'
import base64, imaplib, json, os, sys, time, urllib.error, urllib.request

J, dom = os.environ["JMAP_URL"], os.environ["MAIL_DOMAIN"]
def fail(msg):
    print("FAIL:", msg); sys.exit(1)

imap = imaplib.IMAP4("127.0.0.1", int(os.environ["IMAP_PORT"]))
imap.login(os.environ["ADMIN_USER"], os.environ["ADMIN_PASSWORD"])
for u in ("ann", "ben"):
    typ, data = imap._simple_command("CREATE", f"user.{u}@{dom}")
    if typ != "OK": fail(f"CREATE user.{u}: {data}")
    for name, use in (("Drafts", "\\Drafts"), ("Sent", "\\Sent"), ("Trash", "\\Trash")):
        typ, data = imap._simple_command("CREATE", f"user.{u}.{name}@{dom}", f"(USE ({use}))")
        if typ != "OK": fail(f"CREATE {name}: {data}")
imap.logout()

def req(user, path, body=None, password=None):
    auth = base64.b64encode(f"{user}@{dom}:{password or 'secret-' + user}".encode()).decode()
    r = urllib.request.Request(J + path, data=None if body is None else json.dumps(body).encode(),
                               headers={"Authorization": "Basic " + auth, "Content-Type": "application/json"})
    with urllib.request.urlopen(r, timeout=10) as resp:
        return json.load(resp)

try:
    req("ann", "/jmap/", password="wrong")
    fail("a wrong password was accepted")
except urllib.error.HTTPError as e:
    if e.code != 401: fail(f"wrong password gave {e.code}")

session = req("ann", "/jmap/")
caps = session["capabilities"]
for c in ("urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail", "urn:ietf:params:jmap:submission"):
    if c not in caps: fail(f"session lacks {c}")
acc = next(iter(session["accounts"]))
if acc != f"ann@{dom}": fail(f"account {acc}")

USING = ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail", "urn:ietf:params:jmap:submission"]
def call(user, calls):
    return req(user, "/jmap/", {"using": USING, "methodCalls": calls})["methodResponses"]

res = call("ann", [["Mailbox/get", {"accountId": acc}, "0"], ["Identity/get", {"accountId": acc}, "1"]])
roles = {m["role"]: m["id"] for m in res[0][1]["list"]}
for role in ("inbox", "drafts", "sent", "trash"):
    if role not in roles: fail(f"no {role} mailbox: {roles}")
ident = res[1][1]["list"][0]
if ident["email"] != f"ann@{dom}": fail(f"identity {ident}")

res = call("ann", [
    ["Email/set", {"accountId": acc, "create": {"d1": {
        "from": [{"email": f"ann@{dom}"}], "to": [{"email": f"ben@{dom}"}], "subject": "script check",
        "bodyStructure": {"partId": "b1", "type": "text/plain"}, "bodyValues": {"b1": {"value": "hello ben"}},
        "mailboxIds": {roles["sent"]: True}, "keywords": {"$seen": True}}}}, "0"],
    ["EmailSubmission/set", {"accountId": acc, "create": {"s1": {"emailId": "#d1", "identityId": ident["id"]}}}, "1"]])
if not res[0][1].get("created"): fail(f"draft not created: {res[0]}")
if not res[1][1].get("created"): fail(f"submission not created: {res[1]}")

bacc = f"ben@{dom}"
for _ in range(50):
    got = call("ben", [
        ["Email/query", {"accountId": bacc}, "0"],
        ["Email/get", {"accountId": bacc, "#ids": {"resultOf": "0", "name": "Email/query", "path": "/ids"},
                       "properties": ["subject", "from", "mailboxIds"]}, "1"]])[1][1]["list"]
    if got: break
    time.sleep(0.2)
else:
    fail("the message never reached ben")
m = got[0]
if m["subject"] != "script check" or m["from"][0]["email"] != f"ann@{dom}": fail(f"received {m}")
broles = {x["role"]: x["id"] for x in call("ben", [["Mailbox/get", {"accountId": bacc}, "0"]])[0][1]["list"]}
if list(m["mailboxIds"]) != [broles["inbox"]]: fail(f"not in ben's inbox: {m['mailboxIds']}")
print("cyrus-script: JMAP session, provisioning and delivery ok")
EOF

# adduser makes a ready mailbox (with the special-use folders), and running it again changes nothing.
for _ in 1 2; do echo "secret-cal" | scripts/cyrus adduser "$dir" cal; done
roles=$(curl -sf -u "cal@$MAIL_DOMAIN:secret-cal" -H 'Content-Type: application/json' \
  -d "{\"using\":[\"urn:ietf:params:jmap:core\",\"urn:ietf:params:jmap:mail\"],\"methodCalls\":[[\"Mailbox/get\",{\"accountId\":\"cal@$MAIL_DOMAIN\"},\"0\"]]}" \
  "$JMAP_URL/jmap/" | python3 -c 'import json,sys; print(" ".join(sorted(m["role"] for m in json.load(sys.stdin)["methodResponses"][0][1]["list"])))')
[ "$roles" = "drafts inbox junk sent trash" ] || { echo "FAIL: adduser gave the roles: $roles"; exit 1; }

# Started twice on the same directory is refused.
if scripts/cyrus start "$dir" >/dev/null 2>&1; then echo "FAIL: second start accepted"; exit 1; fi

scripts/cyrus stop "$dir"
[ ! -e "$dir" ] || { echo "FAIL: $dir left behind"; exit 1; }
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then echo "FAIL: master $pid still runs"; exit 1; fi
if pgrep -f -- "-C $dir/imapd.conf" >/dev/null; then echo "FAIL: Cyrus processes left"; exit 1; fi
if (exec 3<>"/dev/tcp/127.0.0.1/$HTTP_PORT") 2>/dev/null; then echo "FAIL: HTTP port still open"; exit 1; fi
echo "cyrus-script: ok"
