<%@ Language="JScript" %>
<%
function code(e) { return (e.number & 0xFFFF) + ":" + (e.number >>> 16).toString(16) + ":" + e.description; }
var rows = [];
try { nothing(); } catch (e) { rows.push("undefined name=" + code(e)); }
try { var o = {}; o.f(); } catch (e) { rows.push("missing method=" + code(e)); }
try { var u; u.p = 1; } catch (e) { rows.push("undefined base=" + code(e)); }
try { var x = 5; x(); } catch (e) { rows.push("not a function=" + code(e)); }
try { new Array(-1); } catch (e) { rows.push("array length=" + code(e)); }
try { throw new Error(42, "No question"); } catch (e) { rows.push("number and text=" + code(e) + ":" + e.message + ":" + (e instanceof Error)); }
try { throw new Error("only text"); } catch (e) { rows.push("text only=" + code(e)); }
try { throw new Error(); } catch (e) { rows.push("nothing=" + code(e)); }
try { Server.MapPath("../../etc"); } catch (e) { rows.push("intrinsic=" + (e.number >>> 0).toString(16) + ":" + e.source); }
Response.Write(rows.join("\n"));
%>
