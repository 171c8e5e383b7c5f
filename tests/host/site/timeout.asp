<% Server.ScriptTimeout = 1; Response.Write("started");
while (true) { try { while (true) {} } catch (e) { Response.Write("caught"); } } %>
