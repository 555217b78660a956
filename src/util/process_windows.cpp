#include "util/process.hpp"
#include "util/win32_text.hpp"

#include <windows.h>
#include <pthread.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <mutex>
#include <thread>

namespace loquanta::util {

namespace {

using Clock = std::chrono::steady_clock;

// Tools run without a console window of their own.
constexpr DWORD kNoWindow = CREATE_NO_WINDOW;  // 0x08000000

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE value) : h(value) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        h = nullptr;
    }
    bool valid() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
};

// One end of a pipe is inheritable (the child's), the other is ours.
bool make_pipe(Handle& ours, Handle& theirs, bool child_reads) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &inherit, 0)) return false;
    ours.h = child_reads ? w : r;
    theirs.h = child_reads ? r : w;
    return ::SetHandleInformation(ours.h, HANDLE_FLAG_INHERIT, 0) != 0;
}

bool name_equal(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towupper(x) == std::towupper(y);
           });
}

// The environment block for CreateProcessW: ours with the options' changes,
// sorted by name without regard to case as Windows expects.
std::wstring build_env(const ProcessOptions& o) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
            const std::wstring_view entry(p);
            // Entries like "=C:=C:\dir" keep the per-drive folders.
            const std::size_t eq = entry.find(L'=', 1);
            const std::wstring_view name = entry.substr(0, eq);
            bool drop = false;
            for (const auto& u : o.unset_env) drop = drop || name_equal(name, widen(u));
            for (const auto& s : o.set_env) drop = drop || name_equal(name, widen(s.first));
            if (!drop) entries.emplace_back(entry);
        }
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& s : o.set_env) entries.push_back(widen(s.first + "=" + s.second));
    std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    std::wstring out;
    for (const auto& e : entries) out += e + L'\0';
    out += L'\0';
    return out;
}

// One argument quoted so that CommandLineToArgvW (and the C runtime) give it
// back unchanged: backslashes are literal except before a quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        if (c == L'"') line.append(slashes * 2 + 1, L'\\');
        else line.append(slashes, L'\\');
        slashes = 0;
        line += c;
    }
    line.append(slashes * 2, L'\\');
    line += L'"';
}

std::wstring command_line(const std::filesystem::path& exe, const std::vector<std::string>& argv) {
    std::wstring line;
    append_quoted(line, exe.wstring());
    for (std::size_t i = 1; i < argv.size(); ++i) {
        line += L' ';
        append_quoted(line, widen(argv[i]));
    }
    return line;
}

// Drains one pipe on its own thread (Windows' anonymous pipes cannot be polled).
class PipeReader {
public:
    PipeReader(HANDLE pipe, std::size_t cap, std::function<void(std::string_view)> on_data)
        : pipe_(pipe), cap_(cap), on_data_(std::move(on_data)), thread_([this] { run(); }) {}
    ~PipeReader() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Waits for the end of the stream until the deadline; past it, unblocks
    // the read that a grandchild holding the pipe open would keep waiting.
    void finish_by(Clock::time_point deadline) {
        while (!done_ && Clock::now() < deadline) ::Sleep(2);
        if (!done_) ::CancelSynchronousIo(static_cast<HANDLE>(::pthread_gethandle(thread_.native_handle())));
        join();
    }
    std::string take() {
        join();
        return std::move(data_);
    }

private:
    void run() {
        char buf[65536];
        DWORD n = 0;
        while (::ReadFile(pipe_, buf, sizeof buf, &n, nullptr) && n > 0) {
            if (data_.size() < cap_) data_.append(buf, std::min<std::size_t>(n, cap_ - data_.size()));
            if (on_data_) on_data_(std::string_view(buf, n));
        }
        done_ = true;
    }
    HANDLE pipe_;
    std::size_t cap_;
    std::function<void(std::string_view)> on_data_;
    std::string data_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return {argv, argv + argc};
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(narrow(wide[i]));
    ::LocalFree(wide);
    return out;
}

std::filesystem::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) return std::filesystem::path(buffer.substr(0, n));
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::filesystem::path> find_executable(std::string_view name) {
    if (name.empty()) return std::nullopt;
    std::error_code ec;
    const auto is_program = [&ec](const std::filesystem::path& p) {
        return std::filesystem::is_regular_file(p, ec);
    };
    const std::filesystem::path given = std::filesystem::path(widen(name));
    // A name without an extension is looked for as NAME.exe, as the shell does.
    const auto candidates = [](const std::filesystem::path& p) {
        std::vector<std::filesystem::path> out;
        if (p.has_extension()) out.push_back(p);
        std::filesystem::path exe = p;
        exe += L".exe";
        out.push_back(exe);
        return out;
    };
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
        for (const auto& c : candidates(given))
            if (is_program(c)) return c;
        return std::nullopt;
    }
    // Only PATH: the current folder is never searched, so a file planted there
    // cannot stand in for a tool.
    const wchar_t* path = ::_wgetenv(L"PATH");
    std::wstring_view dirs = path ? path : L"";
    while (!dirs.empty()) {
        const std::size_t semi = dirs.find(L';');
        std::wstring dir(dirs.substr(0, semi));
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        if (!dir.empty()) {
            for (const auto& c : candidates(std::filesystem::path(dir) / given))
                if (is_program(c)) return c;
        }
        if (semi == std::wstring_view::npos) break;
        dirs.remove_prefix(semi + 1);
    }
    return std::nullopt;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& o) {
    ProcessResult result;
    if (argv.empty()) {
        result.error = "empty command";
        return result;
    }
    const auto exe = find_executable(argv[0]);
    if (!exe) {
        result.error = "program not found: " + argv[0];
        return result;
    }

    Handle in_ours, in_theirs, out_ours, out_theirs, err_ours, err_theirs;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr));
    if ((o.stdin_data && !make_pipe(in_ours, in_theirs, true)) ||
        (o.capture_stdout && !make_pipe(out_ours, out_theirs, false)) ||
        (o.capture_stderr && !o.merge_stderr && !make_pipe(err_ours, err_theirs, false)) || !null_device.valid()) {
        result.error = last_error_text();
        return result;
    }
    HANDLE child_in = o.stdin_data ? in_theirs.h : null_device.h;
    HANDLE child_out = o.capture_stdout ? out_theirs.h : null_device.h;
    HANDLE child_err = (o.merge_stderr && o.capture_stdout) ? out_theirs.h
                       : (o.capture_stderr && !o.merge_stderr) ? err_theirs.h
                                                               : null_device.h;

    // The child inherits exactly its three standard handles, nothing else we hold.
    std::vector<HANDLE> inherited{child_in};
    for (HANDLE h : {child_out, child_err})
        if (std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<unsigned char> attr_storage(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) ||
        !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        result.error = last_error_text();
        return result;
    }
    struct AttrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
    } attr_guard{attrs};

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = child_in;
    si.StartupInfo.hStdOutput = child_out;
    si.StartupInfo.hStdError = child_err;
    si.lpAttributeList = attrs;

    // The job holds the child and everything it starts, so a time-out ends the whole tree.
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (job.valid()) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }

    std::wstring line = command_line(*exe, argv);
    std::wstring env = build_env(o);
    const std::wstring cwd = o.cwd.wstring();
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(exe->c_str(), line.data(), nullptr, nullptr, TRUE,
                          kNoWindow | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                          env.data(), cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi)) {
        result.error = last_error_text();
        return result;
    }
    Handle process(pi.hProcess), thread(pi.hThread);
    if (job.valid()) ::AssignProcessToJobObject(job.h, process.h);
    ::ResumeThread(thread.h);
    result.started = true;
    // Our copies of the child's ends go, so the pipes end when the child's do.
    in_theirs.reset();
    out_theirs.reset();
    err_theirs.reset();

    std::string line_buffer;
    std::mutex line_mutex;
    auto on_out = [&](std::string_view data) {
        if (!o.on_line) return;
        std::lock_guard lock(line_mutex);
        line_buffer.append(data);
        std::size_t nl;
        while ((nl = line_buffer.find('\n')) != std::string::npos) {
            std::string_view text(line_buffer.data(), nl);
            if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
            try { o.on_line(text); } catch (...) {}
            line_buffer.erase(0, nl + 1);
        }
    };
    std::optional<PipeReader> out_reader, err_reader;
    if (out_ours.valid()) out_reader.emplace(out_ours.h, o.max_output, on_out);
    if (err_ours.valid()) err_reader.emplace(err_ours.h, o.max_output, nullptr);
    std::thread writer;
    if (in_ours.valid()) {
        writer = std::thread([&] {
            std::string_view data = *o.stdin_data;
            DWORD n = 0;
            while (!data.empty() &&
                   ::WriteFile(in_ours.h, data.data(), static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20)),
                               &n, nullptr))
                data.remove_prefix(n);
            in_ours.reset();
        });
    }

    const auto deadline = Clock::now() + o.timeout;
    const auto remaining_ms = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<DWORD>(std::max<long long>(0, left));
    };
    if (::WaitForSingleObject(process.h, remaining_ms()) == WAIT_TIMEOUT) {
        result.timed_out = true;
        if (job.valid()) ::TerminateJobObject(job.h, 1);
        ::TerminateProcess(process.h, 1);
        ::WaitForSingleObject(process.h, 5000);
    }
    // The streams end with the last process holding them; past the deadline
    // a grandchild that keeps them open is not waited for.
    if (out_reader) out_reader->finish_by(deadline);
    if (err_reader) err_reader->finish_by(deadline);
    if (writer.joinable()) {
        ::CancelSynchronousIo(static_cast<HANDLE>(::pthread_gethandle(writer.native_handle())));
        writer.join();
    }
    if (out_reader) result.out = out_reader->take();
    if (err_reader) result.err = err_reader->take();
    if (o.on_line && !line_buffer.empty()) {
        try { o.on_line(line_buffer); } catch (...) {}
    }
    DWORD code = 0;
    if (!result.timed_out && ::GetExitCodeProcess(process.h, &code)) result.exit_code = static_cast<int>(code);
    return result;
}

// A process that outlives us: detached from our console, in its own process
// group, without a window, inheriting no handle.
bool spawn_detached(const std::vector<std::string>& argv, std::string* error) {
    if (argv.empty()) return false;
    const auto exe = find_executable(argv[0]);
    if (!exe) {
        if (error) *error = "program not found: " + argv[0];
        return false;
    }
    std::wstring line = command_line(*exe, argv);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(exe->c_str(), line.data(), nullptr, nullptr, FALSE,
                          DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | kNoWindow, nullptr, nullptr, &si, &pi)) {
        if (error) *error = last_error_text();
        return false;
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return true;
}

}  // namespace loquanta::util
