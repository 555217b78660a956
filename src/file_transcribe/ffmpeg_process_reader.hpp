#pragma once
// MediaReader on the ffmpeg command-line program, for files the libraries
// refuse: raw mono float32 samples read from its standard output as they come.
// The program runs in its own process group, which is killed when the reader
// is cancelled, destroyed early, or when the program stalls.

#include "file_transcribe/media_reader.hpp"

#include <sys/types.h>

namespace loquanta::file_transcribe {

class FfmpegProcessReader : public MediaReader {
public:
    // Starts the program; throws MediaError when it cannot be found or started.
    FfmpegProcessReader(const std::filesystem::path& path, int sample_rate, const DecodeSettings& settings);
    ~FfmpegProcessReader() override;
    std::size_t read(std::vector<float>& out, std::size_t max_samples) override;
    double duration() const override { return 0.0; }

    // The argument vector for a file (the program's path first).
    static std::vector<std::string> command(const std::filesystem::path& program, const std::filesystem::path& path,
                                            int sample_rate);

private:
    void kill_and_reap();
    // Waits for the program's exit status after its output ended; throws when it failed.
    void finish();

    DecodeSettings settings_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    bool finished_ = false;
    unsigned char partial_[4] = {};  // bytes of a sample split between two reads
    std::size_t partial_size_ = 0;
};

}  // namespace loquanta::file_transcribe
