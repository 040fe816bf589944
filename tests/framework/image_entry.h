// Calls into the test image, so that allocations go through the image's own operators.
#pragma once

#include <stddef.h>

void* fwtestNew(size_t size);
void fwtestDelete(void* block);
void* fwtestNewPaged(size_t size);
