// DbgPrint: the kernel debugger's output, kept per calling module for tests and copied to the machine's log.
#include "dbg_capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <mutex>

#include "nt/dbg.h"
#include "nt/ke.h"
#include "ke_control.h"
#include "ldr_module.h"
#include "vf_stop.h"

namespace {

// A long-running PC must not grow without bound; tests read far fewer lines than this.
constexpr size_t MaxCapturedLines = 100000;

class DbgOutput {
public:
  DbgOutput()
  {
    const char* echo = getenv("KV_DBGPRINT_STDERR");
    m_echo = echo != nullptr && strcmp(echo, "1") == 0;
  }

  ~DbgOutput()
  {
    if (m_log != nullptr) {
      fclose(m_log);
    }
  }

  void add(std::string module, ULONGLONG milliseconds, const char* text)
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_lines.size() == MaxCapturedLines) {
      m_lines.pop_front();
    }
    m_lines.push_back({std::move(module), milliseconds, text});
    const kvdbg::DbgLine& line = m_lines.back();
    if (m_log != nullptr) {
      writeCopy(m_log, line);
      fflush(m_log);
    }
    if (m_echo) {
      writeCopy(stderr, line);
    }
  }

  std::vector<kvdbg::DbgLine> lines(const char* module)
  {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<kvdbg::DbgLine> result;
    for (const kvdbg::DbgLine& line : m_lines) {
      if (module == nullptr || line.module == module) {
        result.push_back(line);
      }
    }
    return result;
  }

  void clear(const char* module)
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (module == nullptr) {
      m_lines.clear();
      return;
    }
    std::erase_if(m_lines, [module](const kvdbg::DbgLine& line) { return line.module == module; });
  }

  bool setLogFile(const char* path)
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_log != nullptr) {
      fclose(m_log);
      m_log = nullptr;
    }
    if (path == nullptr || *path == '\0') {
      return true;
    }
    m_log = fopen(path, "a");
    return m_log != nullptr;
  }

  void setEcho(bool toStderr)
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_echo = toStderr;
  }

private:
  // The copy reads like a debugger view: time, module, text; a text without line end gets one.
  static void writeCopy(FILE* file, const kvdbg::DbgLine& line)
  {
    size_t length = line.text.size();
    while (length != 0 && (line.text[length - 1] == '\n' || line.text[length - 1] == '\r')) {
      --length;
    }
    unsigned long long ms = line.milliseconds;
    fprintf(file, "%8llu.%03llu %-8s %.*s\n", ms / 1000, ms % 1000, line.module.c_str(), static_cast<int>(length),
            line.text.c_str());
  }

  std::mutex m_lock;
  std::deque<kvdbg::DbgLine> m_lines;
  FILE* m_log = nullptr;
  bool m_echo = false;
};

DbgOutput& output()
{
  static DbgOutput instance;
  return instance;
}

// The conversions that need the paged Unicode tables on Windows: %C, %S, %lc, %ls, %wc, %ws, %wZ.
bool hasWideConversion(const char* format)
{
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      continue;
    }
    ++p;
    if (*p == '%') {
      continue;
    }
    while (*p != '\0' && strchr("-+ #0123456789.*", *p) != nullptr) {
      ++p;
    }
    if (*p == 'C' || *p == 'S') {
      return true;
    }
    if ((*p == 'l' || *p == 'w') && (p[1] == 'c' || p[1] == 's' || p[1] == 'Z')) {
      return true;
    }
    if (*p == '\0') {
      break;
    }
  }
  return false;
}

} // namespace

namespace kvdbg {

std::vector<DbgLine> DbgCapturedLines(const char* module)
{
  return output().lines(module);
}

std::vector<std::string> DbgCapturedTexts(const char* module)
{
  std::vector<std::string> texts;
  for (const DbgLine& line : output().lines(module)) {
    size_t length = line.text.size();
    while (length != 0 && (line.text[length - 1] == '\n' || line.text[length - 1] == '\r')) {
      --length;
    }
    texts.push_back(line.text.substr(0, length));
  }
  return texts;
}

void DbgClearCapture(const char* module)
{
  output().clear(module);
}

bool DbgSetLogFile(const char* path)
{
  return output().setLogFile(path);
}

void DbgSetEcho(bool toStderr)
{
  output().setEcho(toStderr);
}

} // namespace kvdbg

extern "C" ULONG DbgPrint(PCSTR Format, ...)
{
  const void* caller = __builtin_return_address(0);
  if (Format == nullptr) {
    return STATUS_SUCCESS;
  }
  // Windows converts wide text with pageable tables: a wide conversion above PASSIVE_LEVEL is a driver fault.
  if (hasWideConversion(Format) && KeGetCurrentIrql() > PASSIVE_LEVEL) {
    VfStop(DRIVER_IRQL_NOT_LESS_OR_EQUAL, caller, "DbgPrint with a wide conversion above PASSIVE_LEVEL",
           reinterpret_cast<ULONG_PTR>(Format), KeGetCurrentIrql());
    return STATUS_SUCCESS;
  }
  // A loaded driver by the loader's module table; anything else (a test image, the host) by its file name.
  const char* driver = KvModuleNameOfAddress(caller);
  std::string module = driver != nullptr ? driver : KiModuleNameOfAddress(caller);
  char text[kvdbg::DbgPrintLimit];
  va_list args;
  va_start(args, Format);
  kv_vsprintf_bounded(text, sizeof(text), Format, args);
  va_end(args);
  output().add(std::move(module), KeQueryInterruptTime() / 10000, text);
  return STATUS_SUCCESS;
}
