'use strict';
'require baseclass';

/*
 * Byte counts as hostmeterctl reads them (its limits and bonuses): one
 * parser for the configuration page's quota limit and the status view's
 * bonus, so that neither offers what hostmeterctl would refuse.
 */

/* hostmeterctl's largest limit, what SQLite keeps: 2^63 - 1 bytes. */
var maxLimit = BigInt('9223372036854775807');

return baseclass.extend({
	/*
	 * Digits, an optional fraction, and k, M, G, T (powers of 1000) or
	 * Ki, Mi, Gi, Ti (of 1024), the letter in either case, an optional upper
	 * case B (a b is bits); whole bytes, at most the largest limit. A
	 * BigInt, else null.
	 */
	parse: function(v) {
		var m = /^([0-9]+)(?:\.([0-9]{1,18}))?([kKmMgGtT]i?)?(B?)$/.exec(v);
		if (!m)
			return null;
		var power = m[3] ? 'kmgt'.indexOf(m[3][0].toLowerCase()) + 1 : 0;
		var factor = BigInt(m[3] && m[3].length == 2 ? 1024 : 1000) ** BigInt(power);
		var frac = m[2] || '', scale = BigInt(10) ** BigInt(frac.length);
		var part = BigInt(frac || 0) * factor;
		if (part % scale)
			return null;
		var bytes = BigInt(m[1]) * factor + part / scale;
		return bytes <= maxLimit ? bytes : null;
	}
});
