// The marker tool's stamping pass, for its WinMain and for tests.
#pragma once

// 1 when all five names were passed over, 0 when the pass ended early.
int GetInfo();

// True when a qvopic6.bmp is there without the photo marker, which the pass never writes.
bool SixthUnstamped();
