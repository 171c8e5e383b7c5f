<%@ Language="JScript" %>
<% var mine = "outer"; Response.Write("before|"); Server.Execute("exec/child.asp?ignored=1"); Response.Write("|after:" + mine);
try { Server.Execute("exec/none.asp"); } catch (e) { Response.Write("|missing=" + (e.number >>> 0).toString(16) + ":" + e.source); }
try { Server.Execute("../../x.asp"); } catch (e) { Response.Write("|outside=" + e.source); } %>
