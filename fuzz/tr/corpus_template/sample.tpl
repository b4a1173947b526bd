# two entries and a block
1 "entry %s %d"
1:1 "block %2$x %1$s"
0x2 "%*d %.*f %hd %lld %r %z"
3 "%c" "joined\n\t\"q\""
