#pragma once
// The common part of the scripted IMAP servers that play what Dovecot will
// not do on demand. It follows the scripted servers' common start (a TLS
// listener, security/https_peers.h) and needs `log_file` set in front of it:
// a locked log of what the server saw, and the client's lines as bytes
// without their CR LF.

namespace imap_test {

inline constexpr const char* kScriptedImapStart = R"PY(
lock = threading.Lock()

def log(text):
    with lock, open(log_file, 'a') as f:
        f.write(text + '\n')

def lines(conn):
    data = b''
    while True:
        while b'\r\n' not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        line, data = data.split(b'\r\n', 1)
        yield line
)PY";

// The end of every scripted IMAP server: each connection served by its own
// thread through `serve(conn, number)`, numbered from 1.
inline constexpr const char* kScriptedImapAccept = R"PY(
number = 0
while True:
    conn, _ = srv.accept()
    number += 1
    threading.Thread(target=serve, args=(conn, number), daemon=True).start()
)PY";

}  // namespace imap_test
