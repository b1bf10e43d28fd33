// The charger fixture lives with the other fixtures in tests/support.
#pragma once

#include "support/charger_fixture.h"
