#pragma once
// Names a thread after its role, as `ps -L` and /proc/PID/task/*/comm show it on Linux and a
// debugger shows it on Windows: "console", "session", "line", "router", "web-listen", ...
// A name is at most 15 characters (Linux's limit); a longer one is cut.
#include <string>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace platform {

inline void nameThisThread(const char* role) {
    const std::string name = std::string(role).substr(0, 15);
#ifdef _WIN32
    // SetThreadDescription exists from Windows 10 1607 on: looked up, not linked, so older
    // systems still start the program (the thread then has no name).
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!set) return;
    const std::wstring wide(name.begin(), name.end());
    set(::GetCurrentThread(), wide.c_str());
#else
    ::pthread_setname_np(::pthread_self(), name.c_str());
#endif
}

// A thread that carries its role's name from its first instruction on.
template <typename F>
std::thread namedThread(const char* role, F&& body) {
    return std::thread([role, body = std::forward<F>(body)]() mutable {
        nameThisThread(role);
        body();
    });
}

}  // namespace platform
