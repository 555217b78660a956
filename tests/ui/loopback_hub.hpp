/*
 * Reads each regular file at the top level of a folder into memory and routes it under a fixed
 * commit id. A client is led from the revision reply to that id, then to the tree listing with
 * sizes and SHA-256 sums, then to the files. The environment is switched over last, once the
 * routes exist.
 */
#pragma once
// A loopback HTTPS model hub serving one model folder as the repository
// `repo`, each file in slow chunks so that a download shows progress. While
// it lives, HF_ENDPOINT and the CA bundle of this process point at it.

#include "support/http_peer.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace loquanta::test {

class LoopbackHub {
public:
    LoopbackHub(const std::string& repo, const std::filesystem::path& folder) {
        const std::string commit = "89abcdef0123456789abcdef0123456789abcdef";
        util::Json tree = util::Json::array();
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            const std::string name = entry.path().filename().string();
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            const std::string body = bytes.str();
            tree.push_back({{"type", "file"}, {"path", name}, {"size", body.size()},
                            {"lfs", {{"oid", util::sha256_hex(body)}, {"size", body.size()}}}});
            PeerReply reply = PeerReply::text(body);
            reply.ranges = true;
            // About twelve chunks per file: 1200 bytes go out in chunks of 100. Below 12 bytes the
            // division gives 0, so the size is raised to 1.
            reply.chunk_size = std::max<std::size_t>(body.size() / 12, 1);
            reply.chunk_delay = 0.05;
            peer_.route("GET", "/" + repo + "/resolve/" + commit + "/" + name, reply);
        }
        peer_.route("GET", "/api/models/" + repo + "/revision/main", PeerReply::json({{"sha", commit}}));
        peer_.route("GET", "/api/models/" + repo + "/tree/" + commit, PeerReply::json(tree));
        // Copied into a string at once, since the setenv below may invalidate the pointer.
        if (const char* v = std::getenv("HF_ENDPOINT")) old_endpoint_ = v;
        ::setenv("HF_ENDPOINT", peer_.url().c_str(), 1);
        ::setenv("LOQUANTA_CA_BUNDLE", peer_.ca_bundle().c_str(), 1);
    }
    // Runs before peer_ is destroyed, so the variables stop naming the server while it still
    // exists.
    ~LoopbackHub() {
        if (old_endpoint_.empty()) ::unsetenv("HF_ENDPOINT");
        else ::setenv("HF_ENDPOINT", old_endpoint_.c_str(), 1);
        ::unsetenv("LOQUANTA_CA_BUNDLE");
    }
    // A copy's destructor would reset the environment while the first hub was still in use.
    LoopbackHub(const LoopbackHub&) = delete;
    LoopbackHub& operator=(const LoopbackHub&) = delete;

    HttpPeer& peer() { return peer_; }

private:
    HttpPeer peer_{HttpPeer::Options{.tls = true}};
    std::string old_endpoint_;
};

}  // namespace loquanta::test
