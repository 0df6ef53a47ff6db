#pragma once
// A log file of bounded size for a server that has no console (the Windows service): the console's
// lines are appended to `path`; once it would pass `maxBytes` it becomes `path`.old (replacing the
// one before) and a new file begins, so the newest lines are always kept and the two files together
// never hold more than twice `maxBytes`. Whole lines only: a line is written once its end has come.
// As a stream buffer it takes the place of std::cout's and std::cerr's.
#include <cstdio>
#include <mutex>
#include <streambuf>
#include <string>

class BoundedLog : public std::streambuf {
public:
    BoundedLog(std::string path, std::size_t maxBytes);
    ~BoundedLog() override;
    BoundedLog(const BoundedLog&) = delete;
    BoundedLog& operator=(const BoundedLog&) = delete;

    // "" when the file could be opened, else the reason.
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    void writeLines();  // under mutex_
    void open(const char* mode);

    const std::string path_;
    const std::size_t maxBytes_;
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::size_t size_ = 0;
    std::string partial_;  // the text after the last line end
    std::string error_;
};
