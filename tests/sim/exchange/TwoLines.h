// Two scripted lines that call each other both ways, move B-channel octets and clear.
#pragma once

#include "ScriptedLine.h"

namespace kvexchange::test {

void TwoLinesCallEachOther(kvline::ILineService& serviceA, kvline::ILineService& serviceB);

} // namespace kvexchange::test
