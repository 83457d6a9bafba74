#pragma once

// Everything the layer offers, in one include.

#include "pal/base.h"
#include "pal/com.h"
#include "pal/debug.h"
#include "pal/errors.h"
#include "pal/export.h"
#include "pal/handles.h"
#include "pal/messages.h"
#include "pal/modules.h"
#include "pal/process.h"
#include "pal/sections.h"
#include "pal/synch.h"
#include "pal/sysinfo.h"
#include "pal/threads.h"
#include "pal/timers.h"
#include "pal/user_files.h"
#include "pal/version.h"
