// Log and warning channels: emit from any thread; messages that cannot reach Python now wait in
// their channel's queue and are delivered in order later.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace libtavo {

enum class LogLevel : std::int32_t { Debug = 0, Info = 1, Warning = 2, Error = 3, Critical = 4 };
enum class WarnCategory : std::int32_t { General = 0, Deprecation = 1, Future = 2, PendingDeprecation = 3 };

// Replaceable outputs: return true when the message was delivered (or is to be dropped), false
// when it must wait in the queue.
using LogOutputFn = std::function<bool(LogLevel, std::string)>;
using WarningOutputFn = std::function<bool(WarnCategory, std::string)>;

// Swap the outputs (under their channel locks). The console outputs are in place at load.
void SetLoggingOutput(LogOutputFn output);
void SetWarningOutput(WarningOutputFn output);
LogOutputFn ConsoleLoggingOutput();
WarningOutputFn ConsoleWarningOutput();

// How a thread waits for a channel mutex held by another thread. The binding layer installs one
// that lets the interpreter run while a thread holding its lock waits (the holder of the mutex may
// be inside a Python call that needs the interpreter); null restores the plain wait.
using ChannelLockWait = void (*)(std::unique_lock<std::mutex>& lock);
void SetChannelLockWait(ChannelLockWait wait);

bool log_message(LogLevel level, std::string message);
bool warn(std::string message);
bool warn_deprecated(std::string message);
bool warn_future(std::string message);
bool flush_pending_messages();

// Number of queued messages (log, warning), for diagnostics and tests.
std::size_t pending_log_count();
std::size_t pending_warning_count();

}  // namespace libtavo
