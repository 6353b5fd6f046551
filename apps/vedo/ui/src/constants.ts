// The program's identity as the page shows it.
import { version } from '../package.json';

/** The product's version: the build refuses a package.json whose version differs from the program's. */
export const APP_VERSION = version;
export const PRODUCT_NAME = 'KX71R Vedo';
/** The maker's web site: "Online help" and the About dialog's link. */
export const MAKER_URL = 'https://www.tessolux.com/';
/** The maker's contact page, opened from the firmware dialog. */
export const CONTACT_URL = `${MAKER_URL}contact/`;
