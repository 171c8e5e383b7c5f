// The program's icon, drawn once on first use. GUI thread only.
#pragma once

#include <QIcon>

QIcon ProgramIcon();
