const s = "x".repeat(1 << 20);
std.log(std.path.join(s, s, s).length, std.path.resolve("a", s).length);
try { "ab".repeat(2**30) } catch (e) { std.log(e) }
std.log(s, s.length, Symbol("q"), [s.slice(0, 8)], { k: 1n });
