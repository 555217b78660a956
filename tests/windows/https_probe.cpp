// The HTTPS client of the Windows build (libcurl on Schannel) under wine,
// against a loopback server with the rig's certificate (https-under-wine
// starts it): the rig's CA given as the bundle lets the request through, a
// bundle without it fails the handshake, and a plain-http URL to another
// host is refused before any connection.
//   https-probe PORT RIG_CA.pem OTHER_CA.pem
#include "util/http.hpp"

#include <cstdio>
#include <string>

namespace {

int failures = 0;

void expect(bool ok, const std::string& what, const loquanta::util::HttpResponse& r) {
    std::printf("%s %s (status %d, %s: %s)\n", ok ? "ok  " : "FAIL", what.c_str(), r.status,
                std::string(loquanta::util::http_error_name(r.error)).c_str(), r.error_message.c_str());
    if (!ok) ++failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::printf("usage: https-probe PORT RIG_CA.pem OTHER_CA.pem\n");
        return 2;
    }
    using loquanta::util::HttpError;
    const std::string url = std::string("https://localhost:") + argv[1] + "/probe.txt";
    loquanta::util::HttpRequest trusted;
    trusted.url = url;
    trusted.ca_bundle = argv[2];
    trusted.timeout = 20;
    const auto good = loquanta::util::http_request(trusted);
    expect(good.ok() && good.body == "through Schannel\n", "the rig's CA verifies the server", good);

    loquanta::util::HttpRequest untrusted = trusted;
    untrusted.ca_bundle = argv[3];
    const auto bad = loquanta::util::http_request(untrusted);
    expect(bad.error == HttpError::Tls && bad.status == 0, "a bundle without the rig's CA fails the handshake", bad);

    loquanta::util::HttpRequest plain;
    plain.url = "http://example.invalid/";
    const auto refused = loquanta::util::http_request(plain);
    expect(refused.error == HttpError::BadRequest, "plain http to another host is refused", refused);
    return failures == 0 ? 0 : 1;
}
