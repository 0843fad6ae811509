solved

Options
3
1
1
0
2
2
3
3
0.5
-1
1
2.5
-3
objno 0 400
suffix 0 2 8 0 0
sstatus
0 1
2 3
suffix 5 1 5 0 0
dual
1 -0.25
