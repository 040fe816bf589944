#include "CIsdnMiniPort.h"

#include <new>

CNdisMiniPort* newIsdnMiniPort()
{
  return new (std::nothrow) CIsdnMiniPort();
}
