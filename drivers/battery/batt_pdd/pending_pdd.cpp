// PLACEHOLDER until the device policy's initialisation and indicators land: the device
// context pointer and the processor speed floor the history service requests. Replaced
// (and this file removed) by the real policy.
#include "batt_pdd.h"

BattDevice* pBattDev = NULL;

void SetDvfsFloor(void) {}
void ReleaseDvfsFloor(void) {}
