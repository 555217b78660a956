#include "file_transcribe/media_foundation_reader.hpp"

#include "file_transcribe/mono_resampler.hpp"
#include "util/win32_text.hpp"

#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <propvarutil.h>

#include <mutex>

namespace loquanta::file_transcribe {

namespace {

// A COM pointer released when it goes out of scope.
template <typename T>
struct Com {
    T* p = nullptr;
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() {
        if (p != nullptr) p->Release();
    }
    T** out() { return &p; }
    T* operator->() const { return p; }
};

void check(HRESULT hr, const char* what) {
    if (FAILED(hr)) throw MediaError(std::string(what) + " failed: " + util::win32_error_text(static_cast<unsigned long>(hr)));
}

// Media Foundation is started once per process and stays up (it is cheap
// idle, and a reader may run on any thread).
void start_media_foundation() {
    static std::once_flag once;
    static HRESULT result = S_OK;
    std::call_once(once, [] { result = ::MFStartup(MF_VERSION, MFSTARTUP_LITE); });
    check(result, "MFStartup");
}

// COM for the calling thread, for the reader's lifetime.
struct ComThread {
    bool initialised = false;
    ComThread() { initialised = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
    ~ComThread() {
        if (initialised) ::CoUninitialize();
    }
};

constexpr DWORD kAudio = static_cast<DWORD>(MF_SOURCE_READER_FIRST_AUDIO_STREAM);

}  // namespace

struct MediaFoundationReader::State {
    ComThread com;
    Com<IMFSourceReader> reader;
    std::unique_ptr<MonoResampler> resampler;
    DecodeSettings settings;
    int channels = 0;
    double duration = 0;
    bool finished = false;
};

MediaFoundationReader::MediaFoundationReader(const std::filesystem::path& path, int sample_rate,
                                             const DecodeSettings& settings)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.settings = settings;
    start_media_foundation();
    Com<IMFByteStream> file;
    check(::MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST, MF_FILEFLAGS_NONE, path.c_str(),
                         file.out()),
          "opening the file");
    check(::MFCreateSourceReaderFromByteStream(file.p, nullptr, s.reader.out()), "opening the media");
    check(s.reader->SetStreamSelection(static_cast<DWORD>(MF_SOURCE_READER_ALL_STREAMS), FALSE), "selecting streams");
    check(s.reader->SetStreamSelection(kAudio, TRUE), "selecting the audio stream");
    Com<IMFMediaType> wanted;
    check(::MFCreateMediaType(wanted.out()), "MFCreateMediaType");
    wanted->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    wanted->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
    check(s.reader->SetCurrentMediaType(kAudio, nullptr, wanted.p), "decoding the audio to float");
    Com<IMFMediaType> actual;
    check(s.reader->GetCurrentMediaType(kAudio, actual.out()), "reading the audio format");
    UINT32 channels = 0, rate = 0;
    check(actual->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels), "reading the channel count");
    check(actual->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate), "reading the sample rate");
    s.channels = static_cast<int>(channels);
    s.resampler = std::make_unique<MonoResampler>(s.channels, static_cast<int>(rate), sample_rate);
    PROPVARIANT value;
    ::PropVariantInit(&value);
    if (SUCCEEDED(s.reader->GetPresentationAttribute(static_cast<DWORD>(MF_SOURCE_READER_MEDIASOURCE), MF_PD_DURATION,
                                                     &value)) &&
        value.vt == VT_UI8)
        s.duration = static_cast<double>(value.uhVal.QuadPart) / 1e7;  // 100 ns units
    ::PropVariantClear(&value);
}

MediaFoundationReader::~MediaFoundationReader() = default;

std::size_t MediaFoundationReader::read(std::vector<float>& out, std::size_t /*max_samples*/) {
    State& s = *state_;
    const std::size_t before = out.size();
    while (out.size() == before && !s.finished) {
        if (s.settings.cancelled && s.settings.cancelled()) throw DecodeCancelled();
        DWORD flags = 0;
        Com<IMFSample> sample;
        check(s.reader->ReadSample(kAudio, 0, nullptr, &flags, nullptr, sample.out()), "decoding");
        if (sample.p != nullptr) {
            Com<IMFMediaBuffer> buffer;
            check(sample->ConvertToContiguousBuffer(buffer.out()), "reading decoded audio");
            BYTE* data = nullptr;
            DWORD bytes = 0;
            check(buffer->Lock(&data, nullptr, &bytes), "reading decoded audio");
            const std::size_t frames = bytes / (sizeof(float) * static_cast<std::size_t>(s.channels));
            try {
                s.resampler->push(reinterpret_cast<const float*>(data), frames, out);
            } catch (...) {
                buffer->Unlock();
                throw;
            }
            buffer->Unlock();
        }
        if ((flags & MF_SOURCE_READERF_ENDOFSTREAM) != 0) {
            s.resampler->finish(out);
            s.finished = true;
        } else if ((flags & (MF_SOURCE_READERF_ERROR | MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED)) != 0) {
            throw MediaError("the audio stream failed or changed its format while decoding");
        }
    }
    return out.size() - before;
}

double MediaFoundationReader::duration() const { return state_->duration; }

}  // namespace loquanta::file_transcribe
