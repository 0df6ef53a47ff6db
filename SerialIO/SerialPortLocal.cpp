/*
 * Implements SerialPortLocal over one process-wide SerialNative library, loaded on first use, or
 * over a test library stored by setNativeForTesting. Each port keeps its configuration, the
 * platform's feature profile, a port index taken from the configuration once opening succeeds (-1
 * while closed) and, only on "Windows 95" with hardware handshake, a FlowControlTask that calls
 * the library's flow step in a loop. Public calls go through the protected Ser* wrappers, which
 * pass library results on unchanged, and turn -1 or short counts into IOException. With the
 * profile's polling flag and a positive receive time-out, reads wait here instead of in the
 * library.
 */
#include "SerialIO/SerialPortLocal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "SerialIO/FlowControlTask.h"
#include "SerialIO/native/SerialNative.h"

namespace SerialIO {

namespace {

// Stands in for a native library that could not be loaded: no port opens, every call fails.
class MissingNative final : public SerialNative {
public:
    // Every failure report returns this text, so each later IOException names the library that did
    // not load.
    explicit MissingNative(std::string libName) : text("native library " + std::move(libName) + " not loaded") {}
    int SerGetLibVer() override { return -1; }
    // Non-zero, so open() raises "SerOpenPort failed: 1004" and no port index is ever set.
    int SerOpenPort(SerialConfig&) override { return 1004; }
    int SerConfigure(const SerialConfig&) override { return 1004; }
    // Every other call fails with -1, which SerialPortLocal's checks turn into an IOException
    // carrying the text above.
    int SerClosePort(int) override { return -1; }
    int SerPutByte(int, int) override { return -1; }
    int SerPutData(int, const uint8_t*, int) override { return -1; }
    int SerGetByte(int) override { return -1; }
    int SerGetData(int, uint8_t*, int) override { return -1; }
    int SerRxFlush(int) override { return -1; }
    int SerTxFlush(int) override { return -1; }
    int SerTxDrain(int) override { return -1; }
    int SerRxReadyCount(int) override { return -1; }
    int SerTxBufCount(int) override { return -1; }
    int SerRxOverflow(int) override { return -1; }
    int SerSetDTR(int, int) override { return -1; }
    int SerSetRTS(int, int) override { return -1; }
    int SerSendBreak(int, int) override { return -1; }
    int SerSetTimeoutRx(int, int) override { return -1; }
    int SerSetTimeoutTx(int, int) override { return -1; }
    int SerGetTimeoutRx(int) override { return -1; }
    int SerGetTimeoutTx(int) override { return -1; }
    int SerSigCTS(int) override { return -1; }
    int SerSigDSR(int) override { return -1; }
    int SerSigCD(int) override { return -1; }
    int SerSigFrameErr(int) override { return -1; }
    int SerSigParityErr(int) override { return -1; }
    int SerSigOverrun(int) override { return -1; }
    int SerSigRing(int) override { return -1; }
    int SerSigBreak(int) override { return -1; }
    // The sleep keeps a FlowControlTask that loops on this call from spinning at full speed.
    int SerFlowTask(int) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return -1;
    }
    std::string SerLastError() override { return text; }

private:
    const std::string text;
};

// processLib is set once inside classInit and never freed; testLib, when non-null, takes its place
// for ports built afterwards.
std::once_flag classInitOnce;
std::atomic<SerialNative*> processLib{nullptr};  // made once, kept for the whole process
std::atomic<SerialNative*> testLib{nullptr};

// Picks the native library for this platform and loads it, once per process. A platform with no
// library ends the process.
void classInit() {
    // call_once runs the body at most once even when ports are built on several threads at the
    // same moment; other callers wait until the first has finished.
    std::call_once(classInitOnce, [] {
        const PlatformFacts facts = readPlatformFacts();
        const std::string libName = selectLibrary(facts);
        if (libName.empty()) {
            consoleLine("Platform not supported");
            // Ends the whole process with status 1; no exception reaches the caller.
            std::exit(1);
        }
        std::string error;
        std::unique_ptr<SerialNative> loaded = loadNativeLibrary(libName, error);
        if (loaded) {
            // release hands ownership to the raw pointer, so the library lives to process end and
            // ports hold lib without owning it.
            processLib = loaded.release();
            consoleLine("SerialPort class loaded: " + libName);
        } else {
            // A failed load does not throw: ports still construct, and every later library call
            // fails through MissingNative.
            processLib = new MissingNative(libName);
            consoleLine(error + ": Check that native library " + libName + " is in proper directory");
        }
    });
}

// The polling wait measures on the monotonic clock at full resolution, so that a wait of t ms
// never ends early by a fraction of a millisecond.
using Clock = std::chrono::steady_clock;

}  // namespace

// The default reports no loss (0), so deviceLost stays false unless a library answers 1.
int SerialNative::SerDeviceLost(int, std::string*) { return 0; }

std::string SerialNative::SerDevicePath(const SerialConfig& cfg) {
    const std::vector<uint8_t>& name = cfg.getPortName();
    // Stops at the first zero byte: a stored name "/dev/ttyS0" followed by zeros gives
    // "/dev/ttyS0"; with no zero byte the whole vector is used.
    return std::string(name.begin(), std::find(name.begin(), name.end(), uint8_t{0}));
}

// Only ports constructed after the store see it, because lib is read once in initCommon.
void SerialPortLocal::setNativeForTesting(SerialNative* native) { testLib.store(native); }

void SerialPortLocal::initCommon() {
    classInit();
    SerialNative* injected = testLib.load();
    // An injected test library wins over the platform's, and lib stays fixed for the port's whole
    // life.
    lib = injected ? injected : processLib.load();
    osName = platformOsName();
    // caps must be filled before the default constructor reads caps.devName.
    featureSetup();
}

SerialPortLocal::SerialPortLocal() {
    initCommon();
    // This port stays closed, with port -1, until open() is called.
    config = std::make_shared<SerialConfig>(caps.devName);
}

SerialPortLocal::SerialPortLocal(std::shared_ptr<SerialConfig> cfg) {
    // Checked before initCommon, so a null configuration fails without loading any library.
    if (!cfg) throw std::invalid_argument("SerialPortLocal: no configuration");
    initCommon();
    config = std::move(cfg);
    // If open throws, the object is never constructed and its destructor never runs; open closes
    // what it opened itself before rethrowing.
    open();
}

SerialPortLocal::~SerialPortLocal() { finalize(); }

// Each step has its own try, so a failure to stop the task still lets close run, and nothing
// leaves the destructor.
void SerialPortLocal::finalize() noexcept {
    try {
        stopFlowControl();
    } catch (...) {
    }
    try {
        close();
    } catch (...) {
    }
}

void SerialPortLocal::featureSetup() { caps = featureProfile(osName); }

bool SerialPortLocal::isSupported(const std::string& feature) {
    // Names must match exactly; any other name answers true, so only these fourteen features can
    // be reported as missing.
    if (feature == "sigBreak") return caps.supSigBreak;
    if (feature == "sigFrameErr") return caps.supSigFrameErr;
    if (feature == "sigOverrun") return caps.supSigOverrun;
    if (feature == "sigParityErr") return caps.supSigParityErr;
    if (feature == "rxOverflow") return caps.supRxOverflow;
    if (feature == "sigRing") return caps.supSigRing;
    if (feature == "sigCTS") return caps.supSigCTS;
    if (feature == "sigDSR") return caps.supSigDSR;
    if (feature == "sigCD") return caps.supSigCD;
    if (feature == "setRTS") return caps.supSetRTS;
    if (feature == "setDTR") return caps.supSetDTR;
    if (feature == "rxReadyCount") return caps.supRxReadyCount;
    if (feature == "txBufCount") return caps.supTxBufCount;
    if (feature == "setTimeoutTx") return caps.supSetTimeoutTx;
    return true;
}

IOException SerialPortLocal::deviceFailure(const std::string& message) {
    // Combines the device and error number of the library's latest failure with its error text.
    const SerialNative::Failure failure = lib->SerLastFailure();
    return IOException(message, lib->SerLastError(), failure.device, failure.errnum);
}

// ---- lifecycle ----

void SerialPortLocal::open() {
    // Hardware flow is cleared on every platform except "Windows 95" before the library sees the
    // settings; the change lands in the configuration shared with the caller.
    if (osName != "Windows 95") config->setHardFlow(false);
    const int r = SerOpenPort(*config);
    if (r != 0) {
        // 1000, 1002 and 1003 get their own messages; any other non-zero code is shown as a
        // number.
        if (r == 1000) throw deviceFailure("SerOpenPort failed: Port is already open");
        if (r == 1002) throw deviceFailure("SerOpenPort failed: Port is in use");
        if (r == 1003) throw deviceFailure("SerOpenPort failed: Port not valid");
        throw deviceFailure("SerOpenPort failed: " + std::to_string(r));
    }
    // The index is set before configuring so that close() in the handler below has a port to
    // close.
    isOpen_ = true;
    // The configuration's number is 1-based: port 1 becomes index 0.
    port = config->getPort() - 1;
    try {
        configure(*config);
        // Mac OS gets 2000 ms time-outs both ways; elsewhere receive is 0, and transmit is set to
        // 0 only where the profile can set it.
        if (osName == "Mac OS") {
            setTimeoutRx(2000);
            setTimeoutTx(2000);
        } else {
            setTimeoutRx(0);
            if (caps.supSetTimeoutTx) setTimeoutTx(0);
        }
    } catch (...) {
        // The library has the port open: close it so that no handle is left behind.
        try {
            close();
        } catch (...) {
        }
        // The configure or time-out error is rethrown, and a failure of the close is dropped.
        throw;
    }
}

void SerialPortLocal::configure() { configure(*config); }

void SerialPortLocal::configure(const SerialConfig& cfg) {
    // A running task is stopped and destroyed before reconfiguring, so it is not calling the flow
    // step while settings change; if SerConfigure then fails, the port is left with no task.
    if (flowControl) {
        flowControl->stop();
        flowControl.reset();
    }
    const int r = SerConfigure(cfg);
    if (r != 0) throw deviceFailure("Configure failed: " + std::to_string(r));
    const int hs = cfg.getHandshake();
    // The task starts only for "Windows 95" with hard flow and CTS/RTS or DSR/DTR handshake, so no
    // other platform ever starts one.
    if (cfg.getHardFlow() && osName == "Windows 95" && (hs == SerialConfig::HS_CTSRTS || hs == SerialConfig::HS_DSRDTR) &&
        !flowControl) {
        flowControl = std::make_unique<FlowControlTask>(*this);
        flowControl->start();
    }
}

// Only replaces the stored configuration; an open port keeps its settings until configure() or
// reset() passes the new one to the library.
void SerialPortLocal::setConfig(std::shared_ptr<SerialConfig> cfg) {
    if (!cfg) throw std::invalid_argument("SerialPortLocal: no configuration");
    config = std::move(cfg);
}

std::shared_ptr<SerialConfig> SerialPortLocal::getConfig() { return config; }

void SerialPortLocal::stopFlowControl() {
    // Stops the task but keeps the object; configure is where it is destroyed.
    if (flowControl) flowControl->stop();
}

void SerialPortLocal::close() {
    // The task is stopped before the library closes the index it loops on.
    stopFlowControl();
    const int p = port;
    if (p >= 0) {
        // On failure port and isOpen_ keep their values, so close can be called again.
        if (SerClosePort(p) != 0) throw IOException("ClosePort failed", lib->SerLastError());
        isOpen_ = false;
        port = -1;
    }
}

void SerialPortLocal::reset() {
    close();
    // Reopens the current configuration without open()'s hard-flow clearing or time-out setup,
    // then configures it, which may start a flow-control task.
    const int r = SerOpenPort(*config);
    if (r != 0) throw deviceFailure("reset: SerOpenPort failed: " + std::to_string(r));
    port = config->getPort() - 1;
    isOpen_ = true;
    configure(*config);
}

// ---- the put family: no open test; a closed port hands index -1 to the library ----

void SerialPortLocal::putByte(uint8_t b) {
    if (SerPutByte(port, b) != 0) throw IOException("PutByte failed", lib->SerLastError());
}

void SerialPortLocal::putString(const std::string& s) {
    const std::vector<uint8_t> bytes(s.begin(), s.end());
    const int n = static_cast<int>(bytes.size());
    // An empty string sends nothing and never reaches the library.
    if (n == 0) return;
    const int sent = SerPutData(port, bytes, n);
    if (sent != n)
        throw IOException("PutString: sent only " + std::to_string(sent) + " of " + std::to_string(n) + " bytes",
                          lib->SerLastError());
}

// An empty function selects the plain SerPutData path in the overload below.
void SerialPortLocal::putData(const std::vector<uint8_t>& buf) { putData(buf, std::function<void()>{}); }

void SerialPortLocal::putData(const std::vector<uint8_t>& buf, const std::function<void()>& beforeWait) {
    const int n = static_cast<int>(buf.size());
    if (n == 0) return;
    // Only a non-empty beforeWait goes to SerPutDataNoticed, which is called on the library
    // directly rather than through a protected wrapper.
    const int sent = beforeWait ? lib->SerPutDataNoticed(port, buf.data(), n, beforeWait) : SerPutData(port, buf, n);
    // A short write records the count sent, so the caller learns how far it got: sent 3 of 10
    // reports 3.
    if (sent != n)
        throw IOException("PutData1: Sent only " + std::to_string(sent) + " of " + std::to_string(n) + " bytes",
                          lib->SerLastError())
            .withWritten(sent);
}

void SerialPortLocal::putData(const std::vector<uint8_t>& buf, int count) {
    // Count 0 is allowed and still calls the library; a count above buf.size() raises before
    // anything is sent.
    if (count < 0 || static_cast<size_t>(count) > buf.size()) throw IOException("putData: count out of bounds");
    const int sent = SerPutData(port, buf, count);
    if (sent != count)
        throw IOException("PutData2: Sent only " + std::to_string(sent) + " of " + std::to_string(count) + " bytes",
                          lib->SerLastError())
            .withWritten(sent);
}

void SerialPortLocal::putData(const std::vector<uint8_t>& buf, int offset, int count) {
    // Computed in 64 bits so that a huge offset cannot wrap around and pass the test.
    if (static_cast<long long>(offset) + count > static_cast<long long>(buf.size()))
        throw IOException("putData3: count out of bounds");
    // Negative values are rejected after the sum test; e.g. offset -1 and count 2 on a 5-byte
    // buffer pass the sum (1 <= 5) and are caught here.
    if (offset < 0 || count < 0) throw std::out_of_range("putData: offset or count negative");
    const std::vector<uint8_t> part(buf.begin() + offset, buf.begin() + offset + count);
    const int sent = SerPutData(port, part, count);
    if (sent != count)
        throw IOException("Sent only " + std::to_string(sent) + " of " + std::to_string(count) + " bytes",
                          lib->SerLastError())
            .withWritten(sent);
}

// ---- reading ----

int SerialPortLocal::getByte() {
    // port is read once so the open test and every call below use the same index.
    const int p = port;
    if (p < 0) throw IOException("getByte: Port not open");
    // With polling on and a positive receive time-out, waits here: e.g. time-out 500 ms with
    // nothing arriving returns -1 after at least 500 ms, without calling SerGetByte.
    if (caps.pollGetDataTimeout && SerGetTimeoutRx(p) > 0) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(SerGetTimeoutRx(p));
        for (;;) {
            if (SerRxReadyCount(p) > 0) return SerGetByte(p);
            const Clock::time_point t = Clock::now();
            std::this_thread::yield();
            // t is taken before the yield, and the loop ends only when that earlier reading has
            // reached the deadline.
            if (!(deadline > t)) return -1;
        }
    }
    return SerGetByte(p);
}

int SerialPortLocal::getData(std::vector<uint8_t>& buf) {
    // No open test: a closed port passes -1 to the library, and only the library's -1 result
    // raises.
    const int p = port;
    const int n = static_cast<int>(buf.size());
    if (caps.pollGetDataTimeout && SerGetTimeoutRx(p) > 0) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(SerGetTimeoutRx(p));
        int ready;
        // Waits for n bytes or the deadline, whichever comes first; e.g. n 16 with 5 bytes by the
        // deadline ends the loop and SerGetData is asked for 16.
        while ((ready = SerRxReadyCount(p)) < n) {
            const Clock::time_point t = Clock::now();
            std::this_thread::yield();
            if (!(deadline > t)) break;
        }
        // The time-out has been waited for once: when nothing came, the library's read (which waits
        // for the same time-out when nothing is there) is not asked to wait again.
        if (ready == 0 && n > 0) return 0;
    }
    const int r = SerGetData(p, buf, n);
    // Only -1 raises; every other result, 0 included, is returned as the count.
    if (r == -1) throw IOException("getData: failed", lib->SerLastError());
    return r;
}

int SerialPortLocal::getData(std::vector<uint8_t>* buf, int offset, int len) {
    if (!buf) return 0;
    if (len < 0) throw IOException("getData: count out of bounds");
    // Every bound is checked before anything is read: bytes taken from the line are never dropped.
    if (offset < 0 || static_cast<long long>(offset) + len > static_cast<long long>(buf->size()))
        throw std::out_of_range("getData: " + std::to_string(len) + " bytes do not fit from offset " +
                                std::to_string(offset));
    // A fresh buffer of len bytes is filled and then copied in, so bytes of buf outside offset to
    // offset+len are never written.
    std::vector<uint8_t> tmp(static_cast<size_t>(len));
    const int k = getData(tmp);
    // Guards the copy: a count below 0 or above len would index outside tmp or buf.
    if (k < 0 || k > len) throw IOException("getData: the library stored " + std::to_string(k) + " bytes");
    std::copy(tmp.begin(), tmp.begin() + k, buf->begin() + offset);
    return k;
}

// ---- buffers, lines and signals ----

// A query: capability test, open test, the library call and, when failOnMinusOne, the failure test.
int SerialPortLocal::checkedQuery(bool supported, const char* op, int (SerialPortLocal::*query)(int),
                                  bool failOnMinusOne) {
    // Support is tested before the open test, so an unsupported query on a closed port reports
    // "not supported".
    requireSupported(supported, op);
    const int p = port;
    if (p < 0) throw IOException(std::string(op) + ": Port not open");
    const int r = (this->*query)(p);
    return failOnMinusOne ? noFailure(r, std::string(op) + " failed") : r;
}

void SerialPortLocal::requireSupported(bool supported, const char* what) {
    if (!supported) throw IOException(std::string(what) + " not supported on " + osName);
}

int SerialPortLocal::noFailure(int r, const std::string& message) {
    // Only exactly -1 counts as failure; other negative results are returned.
    if (r == -1) throw IOException(message, lib->SerLastError());
    return r;
}

// The flush and drain calls skip checkedQuery: no capability or open test, only the -1 test.
int SerialPortLocal::rxFlush() { return noFailure(SerRxFlush(port), "rxFlush failed"); }
int SerialPortLocal::txFlush() { return noFailure(SerTxFlush(port), "txFlush failed"); }
int SerialPortLocal::txDrain() { return noFailure(SerTxDrain(port), "txDrain failed"); }
int SerialPortLocal::rxReadyCount() {
    return checkedQuery(caps.supRxReadyCount, "rxReadyCount", &SerialPortLocal::SerRxReadyCount);
}
int SerialPortLocal::txBufCount() {
    return checkedQuery(caps.supTxBufCount, "txBufCount", &SerialPortLocal::SerTxBufCount);
}
bool SerialPortLocal::rxOverflow() {
    // Any result other than 1 reads as false.
    return checkedQuery(caps.supRxOverflow, "rxOverflow", &SerialPortLocal::SerRxOverflow) == 1;
}
// DSR and CTS are treated as supported on every platform.
bool SerialPortLocal::sigDSR() { return checkedQuery(true, "sigDSR", &SerialPortLocal::SerSigDSR) == 1; }
bool SerialPortLocal::sigCTS() { return checkedQuery(true, "sigCTS", &SerialPortLocal::SerSigCTS) == 1; }
bool SerialPortLocal::sigCD() { return checkedQuery(caps.supSigCD, "sigCD", &SerialPortLocal::SerSigCD) == 1; }
bool SerialPortLocal::sigFrameErr() {
    return checkedQuery(caps.supSigFrameErr, "sigFrameErr", &SerialPortLocal::SerSigFrameErr) == 1;
}
bool SerialPortLocal::sigOverrun() {
    return checkedQuery(caps.supSigOverrun, "sigOverrun", &SerialPortLocal::SerSigOverrun) == 1;
}
// sigParityErr and sigRing read a failure (-1) as false.
bool SerialPortLocal::sigParityErr() {
    return checkedQuery(caps.supSigParityErr, "sigParityErr", &SerialPortLocal::SerSigParityErr, false) == 1;
}
bool SerialPortLocal::sigRing() {
    return checkedQuery(caps.supSigRing, "sigRing", &SerialPortLocal::SerSigRing, false) == 1;
}
bool SerialPortLocal::sigBreak() {
    return checkedQuery(caps.supSigBreak, "sigBreak", &SerialPortLocal::SerSigBreak) == 1;
}
void SerialPortLocal::setDTR(bool on) {
    requireSupported(caps.supSetDTR, "setDTR");
    noFailure(SerSetDTR(port, on), "setDTR failed");
}
void SerialPortLocal::setRTS(bool on) {
    requireSupported(caps.supSetRTS, "setRts");
    noFailure(SerSetRTS(port, on), "setRTS failed");
}
// No capability or open test; sendBreak and both time-out setters raise only on -1.
void SerialPortLocal::sendBreak(int duration) { noFailure(SerSendBreak(port, duration), "sendBreak failed"); }
void SerialPortLocal::setTimeoutRx(int ms) { noFailure(SerSetTimeoutRx(port, ms), "setTimeoutRx failed"); }
void SerialPortLocal::setTimeoutTx(int t) { noFailure(SerSetTimeoutTx(port, t), "setTimeoutTx failed"); }

// Returned unchanged, -1 included, with no open test.
int SerialPortLocal::getTimeoutRx() { return SerGetTimeoutRx(port); }
int SerialPortLocal::getTimeoutTx() { return SerGetTimeoutTx(port); }

// ---- identity and configuration pass-throughs ----

int SerialPortLocal::getPortNum() { return port; }
void SerialPortLocal::setName(const std::string& label) { name = label; }
std::string SerialPortLocal::getName() { return name; }
std::string SerialPortLocal::getName(int) { return "Not implemented"; }
int SerialPortLocal::getLibVer() { return SerGetLibVer(); }
// isOpen_ follows open, reset and a successful close, while the calls themselves use port.
bool SerialPortLocal::isOpen() { return isOpen_; }
bool SerialPortLocal::deviceLost(std::string& reason) {
    const int p = port;
    // A closed port reports no loss without asking the library; filling reason is left to the
    // library.
    return p >= 0 && lib->SerDeviceLost(p, &reason) == 1;
}
std::string SerialPortLocal::devicePath(const SerialConfig& cfg) {
    // Static, so it can run before any port exists: classInit loads the library first, and a test
    // library wins as in initCommon.
    classInit();
    SerialNative* injected = testLib.load();
    return (injected ? injected : processLib.load())->SerDevicePath(cfg);
}
void SerialPortLocal::releaseAtExit() {
    // Does nothing when classInit never ran; only the process library is released, never a test
    // one.
    if (SerialNative* native = processLib.load()) native->SerReleaseAtExit();
}
void SerialPortLocal::setPortName(const std::string& portName) { config->setPortName(portName); }
// Unlike SerDevicePath, keeps every byte, trailing zero bytes included.
std::string SerialPortLocal::getPortName() {
    const std::vector<uint8_t>& bytes = config->getPortName();
    return std::string(bytes.begin(), bytes.end());
}
// These setters change only the stored configuration; the library sees them at the next
// configure() or reset().
void SerialPortLocal::setBitRate(int code) { config->setBitRate(code); }
int SerialPortLocal::getBitRate() { return config->getBitRate(); }
void SerialPortLocal::setDataBits(int code) { config->setDataBits(code); }
int SerialPortLocal::getDataBits() { return config->getDataBits(); }
void SerialPortLocal::setStopBits(int code) { config->setStopBits(code); }
int SerialPortLocal::getStopBits() { return config->getStopBits(); }
void SerialPortLocal::setParity(int code) { config->setParity(code); }
int SerialPortLocal::getParity() { return config->getParity(); }
void SerialPortLocal::setHandshake(int code) { config->setHandshake(code); }
int SerialPortLocal::getHandshake() { return config->getHandshake(); }

// ---- the native library's functions ----

int SerialPortLocal::SerGetLibVer() { return lib->SerGetLibVer(); }
// cfg is taken by non-const reference, so the library may change it while opening.
int SerialPortLocal::SerOpenPort(SerialConfig& cfg) { return lib->SerOpenPort(cfg); }
int SerialPortLocal::SerConfigure(const SerialConfig& cfg) { return lib->SerConfigure(cfg); }
int SerialPortLocal::SerClosePort(int p) { return lib->SerClosePort(p); }
int SerialPortLocal::SerPutByte(int p, uint8_t b) { return lib->SerPutByte(p, b); }
// count is passed as given; every caller in this class keeps it within buf.
int SerialPortLocal::SerPutData(int p, const std::vector<uint8_t>& buf, int count) {
    return lib->SerPutData(p, buf.data(), count);
}
int SerialPortLocal::SerGetByte(int p) { return lib->SerGetByte(p); }
int SerialPortLocal::SerGetData(int p, std::vector<uint8_t>& buf, int count) {
    return lib->SerGetData(p, buf.data(), count);
}
int SerialPortLocal::SerRxFlush(int p) { return lib->SerRxFlush(p); }
int SerialPortLocal::SerTxFlush(int p) { return lib->SerTxFlush(p); }
int SerialPortLocal::SerTxDrain(int p) { return lib->SerTxDrain(p); }
int SerialPortLocal::SerRxReadyCount(int p) { return lib->SerRxReadyCount(p); }
int SerialPortLocal::SerTxBufCount(int p) { return lib->SerTxBufCount(p); }
int SerialPortLocal::SerRxOverflow(int p) { return lib->SerRxOverflow(p); }
// The bool becomes 1 or 0 for the library.
int SerialPortLocal::SerSetDTR(int p, bool on) { return lib->SerSetDTR(p, on ? 1 : 0); }
int SerialPortLocal::SerSetRTS(int p, bool on) { return lib->SerSetRTS(p, on ? 1 : 0); }
int SerialPortLocal::SerSendBreak(int p, int duration) { return lib->SerSendBreak(p, duration); }
int SerialPortLocal::SerSetTimeoutRx(int p, int ms) { return lib->SerSetTimeoutRx(p, ms); }
int SerialPortLocal::SerSetTimeoutTx(int p, int t) { return lib->SerSetTimeoutTx(p, t); }
int SerialPortLocal::SerGetTimeoutRx(int p) { return lib->SerGetTimeoutRx(p); }
int SerialPortLocal::SerGetTimeoutTx(int p) { return lib->SerGetTimeoutTx(p); }
int SerialPortLocal::SerSigCTS(int p) { return lib->SerSigCTS(p); }
int SerialPortLocal::SerSigDSR(int p) { return lib->SerSigDSR(p); }
int SerialPortLocal::SerSigCD(int p) { return lib->SerSigCD(p); }
int SerialPortLocal::SerSigFrameErr(int p) { return lib->SerSigFrameErr(p); }
int SerialPortLocal::SerSigParityErr(int p) { return lib->SerSigParityErr(p); }
int SerialPortLocal::SerSigOverrun(int p) { return lib->SerSigOverrun(p); }
int SerialPortLocal::SerSigRing(int p) { return lib->SerSigRing(p); }
int SerialPortLocal::SerSigBreak(int p) { return lib->SerSigBreak(p); }
// FlowControlTask calls this in a loop through its friend access and ignores the result.
int SerialPortLocal::SerFlowTask(int p) { return lib->SerFlowTask(p); }

}  // namespace SerialIO
