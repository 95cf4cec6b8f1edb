// Reads a JSON array of URL texts on standard input and prints, for each, how
// the WHATWG URL class reads it: {"protocol", "hostname", "username",
// "password"}, or null when it does not parse as an absolute URL.
let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", () => {
  const out = JSON.parse(input).map((text) => {
    try {
      const u = new URL(text);
      return { protocol: u.protocol, hostname: u.hostname, username: u.username, password: u.password };
    } catch {
      return null;
    }
  });
  process.stdout.write(JSON.stringify(out));
});
