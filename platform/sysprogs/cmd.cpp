// The command interpreter, as far as the setup tools use it: "/c del FILE >> NUL" or "/c del FILE > NUL". Any
// other command ends with 1 and a line in the PC's debug log.
#include <string.h>

#include <string>

#include <windows.h>

namespace {

int Refuse(const std::string& commandLine)
{
  OutputDebugStringA(("cmd: command not supported: " + commandLine + "\n").c_str());
  return 1;
}

} // namespace

extern "C" int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int)
{
  const std::string line = commandLine;
  const std::string head = "/c del ";
  if (line.compare(0, head.size(), head) != 0) {
    return Refuse(line);
  }
  std::string rest = line.substr(head.size());
  std::string file;
  if (!rest.empty() && rest[0] == '"') {
    const size_t end = rest.find('"', 1);
    if (end == std::string::npos) {
      return Refuse(line);
    }
    file = rest.substr(1, end - 1);
    rest = rest.substr(end + 1);
  } else {
    const size_t end = rest.find(' ');
    file = rest.substr(0, end);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
  }
  if (file.empty() || (rest != " >> NUL" && rest != " > NUL")) {
    return Refuse(line);
  }
  return DeleteFileA(file.c_str()) ? 0 : 1;
}
