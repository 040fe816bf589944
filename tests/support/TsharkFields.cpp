/*
 * Builds a tshark command line, runs it through the shell and splits what it prints into one row
 * per line and one column per field.
 */
#include "TsharkFields.h"

#include <stdio.h>
#include <stdlib.h>

#include <sstream>

std::vector<std::vector<std::string>> TsharkFields(const std::string& Program, const std::string& Pcap,
                                                   const std::vector<std::string>& Fields, const TsharkReading& Reading)
{
  std::string Command = Program;
  if (!Reading.User0Protocol.empty()) {
    Command += " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"" + Reading.User0Protocol + "\",\"0\",\"\",\"0\",\"\"'";
  }
  Command += " -r '" + Pcap + "'";
  if (!Reading.DisplayFilter.empty()) {
    Command += " -Y '" + Reading.DisplayFilter + "'";
  }
  // Tabs part the columns and commas the occurrences within one, which the splitting below relies
  // on.
  Command += " -T fields -E separator=/t -E occurrence=a -E aggregator=,";
  for (const std::string& Field : Fields) {
    Command += " -e " + Field;
  }
  Command += " 2>/dev/null";
  std::vector<std::vector<std::string>> Rows;
  FILE* Pipe = popen(Command.c_str(), "r");
  // A tshark the shell cannot find does not end here: its output is merely empty, which gives no
  // rows either.
  if (Pipe == nullptr) {
    return Rows;
  }
  // Whole lines however long: a packet with many occurrences of a field must stay one row.
  char* Line = nullptr;
  size_t Capacity = 0;
  while (getline(&Line, &Capacity, Pipe) != -1) {
    std::string Text(Line);
    while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) {
      Text.pop_back();
    }
    std::vector<std::string> Row;
    std::stringstream Values(Text);
    std::string Value;
    while (std::getline(Values, Value, '\t')) {
      Row.push_back(Value);
    }
    // getline yields no value after a final tab: with three fields, "a" and two tabs give "a" and
    // "", and this adds the third.
    Row.resize(Fields.size());
    Rows.push_back(Row);
  }
  free(Line);
  pclose(Pipe);
  return Rows;
}
