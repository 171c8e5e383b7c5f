<% // Runs for ?ms= milliseconds, then answers with ?q=.
var until = new Date().getTime() + Number(Request.QueryString("ms"));
while (new Date().getTime() < until) {}
Response.Write("q=" + Request.QueryString("q") + ";"); %>
