// Target-shaped platform header: the event log (<celog.h>).
#pragma once

#include <windows.h>

extern "C" {
void CeLogData(BOOL fTimeStamp, WORD wID, PVOID pData, WORD wLen, DWORD dwZoneUser, DWORD dwZoneCE, WORD wFlag,
               BOOL bFlagged);
}
