#include "HalvecPlugInMap.h"

IMPLEMENT_RUNTIME_CLASS(CHalvecNewPlugInMap, CPlugInMap)
