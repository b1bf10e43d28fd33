// The processor speed floor held while the battery history service runs.
#pragma once

#include <ceapi.h>

void SetDvfsFloor(void);
void ReleaseDvfsFloor(void);
