#include "file_transcribe/ffmpeg_process_reader.hpp"

#include "util/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace loquanta::file_transcribe {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPollSliceMs = 100;  // how often a waiting read looks at the cancel poll

}  // namespace

std::vector<std::string> FfmpegProcessReader::command(const std::filesystem::path& program,
                                                      const std::filesystem::path& path, int sample_rate) {
    return {program.string(), "-nostdin", "-hide_banner", "-loglevel", "error",
            "-protocol_whitelist", "file", "-format_whitelist", ALLOWED_DEMUXERS(),
            "-threads", "0", "-i", file_url(path),
            "-vn", "-f", "f32le", "-ac", "1", "-acodec", "pcm_f32le", "-ar", std::to_string(sample_rate), "-"};
}

FfmpegProcessReader::FfmpegProcessReader(const std::filesystem::path& path, int sample_rate,
                                         const DecodeSettings& settings)
    : settings_(settings) {
    std::optional<std::filesystem::path> program;
    if (!settings.ffmpeg_program.empty()) program = settings.ffmpeg_program;
    else program = util::find_executable("ffmpeg");
    if (!program) throw MediaError("ffmpeg is not installed");

    std::vector<std::string> argv = command(*program, path, sample_rate);
    std::vector<char*> c_argv;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw MediaError(std::string("cannot create a pipe: ") + std::strerror(errno));
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw MediaError(std::string("cannot start ffmpeg: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // Child: only async-signal-safe calls until exec. Standard error is discarded.
        ::setpgid(0, 0);
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(fds[1], 1);
        ::dup2(devnull, 2);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(c_argv[0], c_argv.data(), environ);
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also from here, so a kill right away reaches the group
    ::close(fds[1]);
    pid_ = pid;
    out_fd_ = fds[0];
}

FfmpegProcessReader::~FfmpegProcessReader() { kill_and_reap(); }

void FfmpegProcessReader::kill_and_reap() {
    if (out_fd_ >= 0) ::close(out_fd_), out_fd_ = -1;
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

void FfmpegProcessReader::finish() {
    finished_ = true;
    ::close(out_fd_);
    out_fd_ = -1;
    int status = 0;
    // The output is closed, so the program is exiting; a child it left behind is killed with the group.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) throw MediaError("ffmpeg could not be run");
        throw MediaError(WIFEXITED(status) ? "ffmpeg failed with exit status " + std::to_string(WEXITSTATUS(status))
                                           : "ffmpeg was killed by a signal");
    }
}

std::size_t FfmpegProcessReader::read(std::vector<float>& out, std::size_t max_samples) {
    if (finished_) return 0;
    const std::size_t before = out.size();
    auto last_data = Clock::now();
    std::vector<unsigned char> buffer(64 * 1024);
    while (out.size() - before < max_samples) {
        if (settings_.cancelled) {
            bool cancel = false;
            try {
                cancel = settings_.cancelled();
            } catch (...) {
            }
            if (cancel) {
                kill_and_reap();
                finished_ = true;
                throw DecodeCancelled();
            }
        }
        pollfd p{out_fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, kPollSliceMs);
        if (ready < 0 && errno != EINTR) {
            kill_and_reap();
            finished_ = true;
            throw MediaError(std::string("waiting for ffmpeg failed: ") + std::strerror(errno));
        }
        if (ready <= 0) {
            if (Clock::now() - last_data >= settings_.stall_timeout) {
                kill_and_reap();
                finished_ = true;
                throw MediaError("ffmpeg stopped producing audio and was stopped");
            }
            continue;
        }
        const std::size_t want = std::min(buffer.size(), (max_samples - (out.size() - before)) * 4 + 4);
        const ssize_t n = ::read(out_fd_, buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            kill_and_reap();
            finished_ = true;
            throw MediaError(std::string("reading from ffmpeg failed: ") + std::strerror(errno));
        }
        if (n == 0) {
            finish();
            break;
        }
        last_data = Clock::now();
        std::size_t pos = 0;
        const auto bytes = static_cast<std::size_t>(n);
        while (pos < bytes) {
            partial_[partial_size_++] = buffer[pos++];
            if (partial_size_ == 4) {
                float sample;
                std::memcpy(&sample, partial_, 4);  // little-endian, like the hosts we run on
                out.push_back(sample);
                partial_size_ = 0;
            }
        }
    }
    return out.size() - before;
}

}  // namespace loquanta::file_transcribe
