// Outside bytes through the DIALOGEX template reader.
#include <stddef.h>
#include <stdint.h>

#include "DialogTemplate.h"

// Hands each input to DialogTemplate::Parse and, if it is accepted, reads the title and creation
// data sizes of the resulting items.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  DIALOG_TEMPLATE dialog;
  if (DialogTemplate::Parse(data, size, &dialog)) {
    for (const DIALOG_ITEM_TEMPLATE& item : dialog.Items) {
      volatile size_t extra = item.CreationData.size() + item.Title.Text.size();
      (void)extra;
    }
  }
  return 0;
}
