// The module-wide debug-zone mask: errors only until initialisation reads "DebugZone".
#include "battdbg.h"

DWORD g_dwDebugZone = BATT_DEFAULT_DEBUG_ZONE;
