#pragma once

// Everything the layer offers, in one include.

#include "pal/base.h"
#include "pal/errors.h"
#include "pal/export.h"
#include "pal/handles.h"
#include "pal/messages.h"
#include "pal/synch.h"
#include "pal/sysinfo.h"
#include "pal/timers.h"
#include "pal/version.h"
