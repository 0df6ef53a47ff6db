/*
 * Implements the blocking byte streams over a SerialPort, and both refuse a port whose number is
 * negative. Input sets a receive time-out of 0 and repeats the port's reads, sleeping 20 ms after
 * each empty result, with no overall time limit. Output sets the largest int as transmit time-out
 * and hands bytes to the port's put calls, which raise when fewer bytes are sent than asked.
 */
#include <algorithm>
#include <chrono>
#include <climits>
#include <stdexcept>
#include <thread>

#include "SerialIO/SerInputStream.h"
#include "SerialIO/SerOutputStream.h"

namespace SerialIO {

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// The sum is taken in 64 bits so that offset INT_MAX plus length 1 cannot wrap and pass; e.g. size
// 10, offset 8, length 3 fails because 11 > 10.
bool rangeFits(size_t size, int offset, int length) {
    return offset >= 0 && length >= 0 && static_cast<long long>(offset) + length <= static_cast<long long>(size);
}
}  // namespace

// ---- SerInputStream ----

SerInputStream::SerInputStream(SerialPort& port) : sp(port) {
    if (sp.getPortNum() < 0) throw IOException("Port not open");
    sp.setTimeoutRx(0);
}

// A -1 from getByte means nothing has arrived yet, so it sleeps and asks again until a byte comes.
int SerInputStream::read() {
    for (;;) {
        const int b = sp.getByte();
        if (b != -1) return b;
        std::this_thread::sleep_for(kPollInterval);
    }
}

int SerInputStream::read(std::vector<uint8_t>& buffer) {
    if (buffer.empty()) return 0;  // nothing to wait for
    for (;;) {
        const int n = sp.getData(buffer);
        if (n > 0) return n;
        std::this_thread::sleep_for(kPollInterval);
    }
}

int SerInputStream::read(std::vector<uint8_t>* buffer, int offset, int length) {
    if (length < 0) throw std::out_of_range("read: negative length");
    // The range is checked before the read, so that no byte is taken from the line and then lost.
    if (buffer && !rangeFits(buffer->size(), offset, length))
        throw std::out_of_range("read: range outside the buffer");
    std::vector<uint8_t> fresh(static_cast<size_t>(length));
    // Reads into a fresh vector of length bytes, then copies only the n received; e.g. offset 4,
    // length 10, 3 bytes arrive: buffer[4..6] are filled and 3 is returned.
    const int n = read(fresh);
    if (!buffer) return 0;
    std::copy(fresh.begin(), fresh.begin() + n, buffer->begin() + offset);
    return n;
}

// Asks for at most 2048 bytes per read until count bytes are gone; e.g. 5000 asks 2048, 2048, then
// 904 when each read is full. A count of 0 or less returns 0 at once.
long long SerInputStream::skip(long long count) {
    long long skipped = 0;
    std::vector<uint8_t> scratch(2048);
    while (skipped < count) {
        const int want = static_cast<int>(std::min<long long>(count - skipped, static_cast<long long>(scratch.size())));
        skipped += read(&scratch, 0, want);
    }
    return skipped;
}

int SerInputStream::available() { return sp.rxReadyCount(); }
void SerInputStream::close() { sp.close(); }
void SerInputStream::mark(int) {}
void SerInputStream::reset() { throw IOException("mark/reset not supported"); }
bool SerInputStream::markSupported() { return false; }

// ---- SerOutputStream ----

SerOutputStream::SerOutputStream(SerialPort& port) : sp(port) {
    if (sp.getPortNum() < 0) throw IOException("Port not open");
    sp.setTimeoutTx(INT_MAX);
}

void SerOutputStream::write(int b) { sp.putByte(static_cast<uint8_t>(b & 0xFF)); }

void SerOutputStream::write(const std::vector<uint8_t>& buffer) { sp.putData(buffer); }

void SerOutputStream::write(const std::vector<uint8_t>& buffer, const std::function<void()>& beforeWait) {
    sp.putData(buffer, beforeWait);
}

void SerOutputStream::write(const std::vector<uint8_t>& buffer, int offset, int length) {
    if (!rangeFits(buffer.size(), offset, length)) throw std::out_of_range("write: range outside the buffer");
    // The checked slice is copied into its own vector because the putData used here sends a whole
    // vector.
    sp.putData(std::vector<uint8_t>(buffer.begin() + offset, buffer.begin() + offset + length));
}

void SerOutputStream::flush() {
    // No time limit; after the first quick checks the loop sleeps briefly instead of spinning.
    for (int round = 0; sp.txBufCount() > 0; ++round)
        if (round >= 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else std::this_thread::yield();
}

void SerOutputStream::close() {}

}  // namespace SerialIO
