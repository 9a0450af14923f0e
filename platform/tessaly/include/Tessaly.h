#pragma once
// The utility library in one include.
#include "AppLog.h"
#include "BaseThread.h"
#include "Clock.h"
#include "CommLog.h"
#include "Config.h"
#include "Convert.h"
#include "IniFile.h"
#include "LumoConfig.h"
#include "LumoDB.h"
#include "XTimer.h"
