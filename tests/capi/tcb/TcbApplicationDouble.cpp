// The application a block's dispatch would reach: the tests here send none there; it frees what it gets.
#include "CCApplication.h"

TcbDispatchResult CCApplication::dispatchMessage(CTransferControlBlock* block)
{
  block->free();
  return {TcbDispatchResult::Done, 0};
}
