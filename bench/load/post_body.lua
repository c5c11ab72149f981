-- wrk script: posts the file named by BODY_FILE as a JSON chat request with a client's credentials;
-- BYPASS=1 adds the bypass header; MESSAGES=1 adds the headers of an Anthropic Messages client.
local file = assert(io.open(os.getenv("BODY_FILE"), "rb"))
wrk.method = "POST"
wrk.body = file:read("*a")
file:close()
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer sk-bench-key"
if os.getenv("BYPASS") == "1" then
  wrk.headers["x-quorvant-bypass"] = "true"
end
if os.getenv("MESSAGES") == "1" then
  wrk.headers["x-api-key"] = "sk-ant-bench-key"
  wrk.headers["anthropic-version"] = "2023-06-01"
end
