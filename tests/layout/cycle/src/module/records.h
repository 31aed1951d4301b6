#pragma once
#include "extract/strength.h"
