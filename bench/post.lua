-- Every request a POST with an empty body, as a client asking for a reload sends it.
wrk.method = "POST"
wrk.body = ""
