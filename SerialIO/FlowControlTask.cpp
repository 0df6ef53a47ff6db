/*
 * Runs the port's native flow-control step over and over on its own named thread until stopped.
 * start launches the thread only when none is joinable, and stop sets the flag and then joins. run
 * records its thread id and raises its priority one step before looping, and both priority helpers
 * do nothing until that id is set.
 */
#include "SerialIO/FlowControlTask.h"

#include "SerialIO/SerialPortLocal.h"
#include "SerialIO/ThreadPriority.h"
#include "platform/ThreadName.h"

namespace SerialIO {

FlowControlTask::FlowControlTask(SerialPortLocal& port) : sp(port), portNum(port.getPortNum()) {
    consoleLine("FlowControlTask created");
}

FlowControlTask::~FlowControlTask() { stop(); }

void FlowControlTask::start() {
    if (thread.joinable()) return;
    stopRequested = false;
    thread = platform::namedThread("flow-control", [this] { run(); });
}

void FlowControlTask::stop() {
    stopRequested = true;
    // Joining from the task's own thread would deadlock, so a stop from inside run only sets the
    // flag.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

void FlowControlTask::run() {
    tid = currentThreadId();
    setFlowPriority(getFlowPriority() + 1);
    while (!stopRequested.load()) sp.SerFlowTask(portNum);
}

void FlowControlTask::setFlowPriority(int p) {
    const int id = tid.load();
    if (id == 0) return;
    setThreadPriority(id, p);  // refused without privilege: ignored
}

int FlowControlTask::getFlowPriority() {
    const int id = tid.load();
    if (id == 0) return 0;
    return threadPriority(id).value_or(0);
}

}  // namespace SerialIO
