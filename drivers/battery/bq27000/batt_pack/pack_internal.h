// Gauge module internals shared by the gauge's source files.
#pragma once

#include "batt_pack.h"

// The unseal key read from the registry at start-up; valid only when s_bUnsealKeyValid.
extern DWORD g_dwPackUnsealKey;
extern BOOL g_bPackUnsealKeyValid;

// Reads "GaugeUnsealKey" (REG_DWORD) under the driver key into the module state.
void PackLoadUnsealKey(void);

// Reads the CONTROL_STATUS word: subcommand write, then the read of its answer.
// The caller holds g_csPack. Returns the ReadHDQRegisters result (2 on success).
DWORD PackReadControlStatus(HdqClient* pClient, WORD* pwStatus);
