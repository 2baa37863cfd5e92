/* Regions of the real-mode stage in one piece: everything below, nothing above
   (the first link, which measures the stage, and the fallback layout). */
MEMORY {
	stage_low (rwx) : ORIGIN = 0x26c, LENGTH = 0x10000 - 0x26c
	stage_high (rwx) : ORIGIN = 0x10000, LENGTH = 0
}
REGION_ALIAS("stage_tail", stage_low);
compat_split = 0;
compat_hole = 0;
