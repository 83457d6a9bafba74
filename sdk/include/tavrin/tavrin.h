#pragma once

#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/iid.h"
#include "tavrin/interfaces.h"
#include "tavrin/net_interfaces.h"
#include "tavrin/results.h"
#include "tavrin/types.h"
