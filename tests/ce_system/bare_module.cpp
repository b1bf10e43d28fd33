// A loadable library that is no stream driver: it exports none of the entry points,
// though a library it depends on (the test driver) does.
#include <ceapi.h>

extern "C" DWORD Init(LPCWSTR context);  // the test driver's, so that the dependency is kept

extern "C" DWORD NotADriver(LPCWSTR context) { return Init(context); }
