# One argument read as two types: the value taken for a text pointer.
0x2 " count is %1$x %1$s"
1 " count is %1$x %1$s"
