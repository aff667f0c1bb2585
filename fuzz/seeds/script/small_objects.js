let a = [], i = 0;
try { for (;;) a.push({ i: i++, s: "abcdefgh".repeat(8) }) } catch (e) { a = null; std.log(e) }
