/*
 * Keeps a log file below a byte bound by writing whole lines only. Text arrives through the stream
 * buffer's overflow and xsputn and collects in partial_ until a line end comes. writeLines then
 * appends as many complete lines as fit; when none fits, it moves the file to path.old and starts
 * an empty one. size_ tracks the bytes in the current file, starting from the size found at
 * construction, and mutex_ serialises every write, flush and the final close.
 */
#include "app/BoundedLog.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/Files.h"

BoundedLog::BoundedLog(std::string path, std::size_t maxBytes) : path_(std::move(path)), maxBytes_(maxBytes) {
    std::error_code ignored;
    size_ = static_cast<std::size_t>(std::filesystem::file_size(path_, ignored));
    // A file that is missing or cannot be measured counts as empty.
    if (ignored) size_ = 0;
    open("ab");
}

BoundedLog::~BoundedLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) std::fclose(file_);
}

void BoundedLog::open(const char* mode) {
    file_ = std::fopen(platform::narrowName(path_).c_str(), mode);
    error_ = file_ ? "" : "cannot open " + path_ + ": " + std::strerror(errno);
}

BoundedLog::int_type BoundedLog::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
}

std::streamsize BoundedLog::xsputn(const char* s, std::streamsize n) {
    std::lock_guard<std::mutex> lock(mutex_);
    partial_.append(s, static_cast<std::size_t>(n));
    writeLines();
    // A runaway line without an end is cut rather than held without bound.
    if (partial_.size() > maxBytes_) {
        partial_ += '\n';
        writeLines();
    }
    return n;
}

int BoundedLog::sync() {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ && std::fflush(file_) == 0 ? 0 : -1;
}

void BoundedLog::writeLines() {
    const std::size_t end = partial_.rfind('\n');
    if (end == std::string::npos) return;
    std::string_view lines(partial_.data(), end + 1);
    while (!lines.empty()) {
        // The lines that still fit; at least one line goes into a fresh file, however long.
        std::size_t take = lines.size();
        if (size_ + take > maxBytes_) {
            const std::size_t room = maxBytes_ > size_ ? maxBytes_ - size_ : 0;
            // With maxBytes 100, size_ 90 and lines "abcd\nefghijkl\n", room is 10 and the cut
            // falls after "abcd\n". The next 9-byte line does not fit in the remaining 5, so the
            // file is rotated and that line starts the new one.
            const std::size_t cut = room > 0 ? lines.rfind('\n', room - 1) : std::string_view::npos;
            if (cut != std::string_view::npos) {
                take = cut + 1;
            } else if (size_ > 0) {
                // Nothing more fits: this file becomes the old one and a new one begins.
                if (file_) std::fclose(file_);
                platform::replaceFile(path_, path_ + ".old");
                open("wb");
                size_ = 0;
                continue;
            } else {
                take = lines.find('\n') + 1;
            }
        }
        // size_ grows only by the bytes actually written, but the lines are consumed either way.
        if (file_ && std::fwrite(lines.data(), 1, take, file_) == take) size_ += take;
        lines.remove_prefix(take);
    }
    if (file_) std::fflush(file_);
    partial_.erase(0, end + 1);
}
