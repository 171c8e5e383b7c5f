<%@ Language="JScript" %>
<%
var hooks = Server.CreateObject("VelkAspTest.Hooks");
var out = [typeof hooks];
try { var v = hooks.NoSuchMember; out.push("read " + v); } catch (e) { out.push((e.number >>> 0).toString(16) + ":" + e.description); }
try { hooks.NoSuchMember = 1; out.push("written"); } catch (e) { out.push((e.number >>> 0).toString(16)); }
out.push("NoSuchMember" in hooks);
Response.Write(out.join("|"));
%>
